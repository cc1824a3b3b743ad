#!/usr/bin/env bash
# The Kubernetes example (examples/kubernetes/) passes Kubernetes' own types and rules
# (scripts/kubernetes-lint.sh) and the check of its exit-status policy against the tool's
# (tests/kubernetes_manifest_test.py), and both together refuse each fault of a table planted
# into a copy of the example or of src/common/failure.hpp, for its own reason. Skipped (exit 77)
# without Node.js and npm where they cannot be installed, or without PyYAML, except in CI
# (CI=true), where that fails.
#
#   kubernetes_example_test.sh SOURCE_ROOT
# shellcheck disable=SC2016  # the backquotes of the planted Markdown are not the shell's
set -euo pipefail
root=$1
lint=$root/scripts/kubernetes-lint.sh
policy=$root/tests/kubernetes_manifest_test.py
skip() {
  echo "$1"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}
command -v npm >/dev/null 2>&1 || [ "$(id -u)" = 0 ] || skip "npm is missing (Debian: npm)"
python3 -c 'import yaml' 2>/dev/null || skip "PyYAML is missing (Debian: python3-yaml)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 faults=0
note() { printf 'kubernetes_example_test: %s\n' "$*"; }

# Both checks over a folder like examples/kubernetes and a failure.hpp: their output, and a
# status of 0 only when both pass.
checks() {  # checks FOLDER FAILURE_HPP
  local status=0 output
  (cd "$1" && "$lint" ./*.yaml) || status=1
  output=$(python3 "$policy" "$1" "$2" 2>&1) || status=1
  grep -v '^ok: ' <<<"$output" || true
  return $status
}

if ! output=$(checks "$root/examples/kubernetes" "$root/src/common/failure.hpp" 2>&1); then
  note "WRONG: the example itself does not pass: $output"
  exit 1
fi
note "ok: the example passes: $(grep -E "^kubernetes lint:|passed," <<<"$output" | paste -sd ";" -)"

# plant NAME FILE SED FRAGMENT: the example with FILE (job.yaml, README.md or failure.hpp)
# changed by the sed script must fail, with FRAGMENT in a line of the output; the sed script
# must change something.
plant() {
  local name=$1 file=$2 script=$3 fragment=$4 output status=0 target
  faults=$((faults + 1))
  rm -rf "$work/kubernetes" && cp -R "$root/examples/kubernetes" "$work/kubernetes"
  cp "$root/src/common/failure.hpp" "$work/failure.hpp"
  target=$work/kubernetes/$file
  [ "$file" = failure.hpp ] && target=$work/failure.hpp
  cp "$target" "$work/unchanged"
  sed -i "$script" "$target"
  if cmp -s "$target" "$work/unchanged"; then
    note "WRONG: $name: the planted change did not apply ($script)"
    failures=$((failures + 1))
    return
  fi
  output=$(checks "$work/kubernetes" "$work/failure.hpp" 2>&1) || status=$?
  if [ $status -ne 0 ] && grep -qF -- "$fragment" <<<"$output"; then
    note "ok: $name"
  else
    note "WRONG: $name: status $status, output: $output (expected \"$fragment\")"
    failures=$((failures + 1))
  fi
}

# Kubernetes' types, schemas and rules; each refusal names the field and its line.
plant "broken YAML" job.yaml 's/^  completions: 3 /  completions: [3 /' \
  "job.yaml:13: (YAML): Flow sequence in block collection must be sufficiently indented and end with a ]"
plant "a misspelt field of the Job" job.yaml 's/^spec:$/&\n  activeDeadlineSecond: 3600/' \
  "job.yaml:11: spec.activeDeadlineSecond: IJobSpec has no field activeDeadlineSecond (activeDeadlineSeconds?)"
plant "a misspelt field deep in the pod template" job.yaml 's/imagePullPolicy:/imagePullPolcy:/' \
  "job.yaml:54: spec.template.spec.containers[0].imagePullPolcy: IContainer has no field imagePullPolcy"
# The compiler alone names a field its type lacks only where the object has no other fault.
plant "a misspelt field beside a wrong value" job.yaml 's/imagePullPolicy:/imagePullPolcy:/; s/args: \["2"/args: [2/' \
  "job.yaml:54: spec.template.spec.containers[0].imagePullPolcy: IContainer has no field imagePullPolcy"
plant "a value outside an enum" job.yaml 's/imagePullPolicy: IfNotPresent/imagePullPolicy: IfMissing/' \
  "job.yaml:54: spec.template.spec.containers[0].imagePullPolicy: must be one of Always, IfNotPresent, Never"
plant "a quantity in a unit Kubernetes does not have" job.yaml 's/memory: 96Mi /memory: 96MiB /' \
  'spec.template.spec.containers[0].resources.requests.memory: "96MiB" must match format "quantity"'
plant "a pod condition without its status" job.yaml '/status: "True"/d' \
  'spec.podFailurePolicy.rules[2].onPodConditions[0]: a pod condition needs its status ("True")'
plant "restartPolicy OnFailure under a podFailurePolicy" job.yaml 's/restartPolicy: Never/restartPolicy: OnFailure/' \
  "spec.template.spec.restartPolicy: a podFailurePolicy needs restartPolicy Never, not OnFailure"
plant "backoffLimitPerIndex in a Job that is not Indexed" job.yaml 's/completionMode: Indexed/completionMode: NonIndexed/' \
  "spec.backoffLimitPerIndex: backoffLimitPerIndex needs completionMode Indexed"
plant "an exit-code rule naming another container" job.yaml '0,/containerName: speaker-levels/s//containerName: levels/' \
  "spec.podFailurePolicy.rules[0].onExitCodes.containerName: names no container of the pod template: levels"
plant "a memory request above its limit" job.yaml 's/memory: 96Mi /memory: 300Mi /' \
  "the request 300Mi is above the limit 256Mi"

# The exit-status policy, against failure.hpp.
plant "65 (a damaged track) retried" job.yaml 's/\[64, 65, 66, 73, 77\]/[64, 66, 73, 77]/; s/\[70, 74\]/[65, 70, 74]/' \
  "FAILED: exit status 65 (data): a rule of its own, FailIndex"
plant "77 (permission) left to the default, which retries" job.yaml 's/\[64, 65, 66, 73, 77\]/[64, 65, 66, 73]/' \
  "FAILED: exit status 77 (permission): a rule of its own, FailIndex"
plant "a status changed in failure.hpp" failure.hpp 's/permission = 77/permission = 78/' \
  "FAILED: exit status 78 (permission): a rule of its own, FailIndex"
plant "a kind of failure added to failure.hpp" failure.hpp 's/^  io = 74,/&\n  quota = 75,/' \
  "FAILED: exit status 75 (quota): a rule of its own, but no action in this test"
plant "a status changed in the README's table" README.md 's/^| 74 | `io`/| 75 | `io`/' \
  "FAILED: README: one row for 74, named \`io\`, saying Count"
plant "another action in the README's table" README.md '/^| 77 |/s/`FailIndex`/`Count`/' \
  "FAILED: README: one row for 77, named \`permission\`, saying FailIndex"

if [ $failures -ne 0 ]; then
  note "$failures of $faults planted faults went wrong"
  exit 1
fi
note "the example passed and each of $faults planted faults was refused for its own reason"
