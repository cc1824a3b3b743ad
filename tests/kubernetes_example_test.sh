#!/usr/bin/env bash
# The Kubernetes example (examples/kubernetes/) passes Kubernetes' own types and rules
# (scripts/kubernetes-lint.sh) and the check of its exit-status policy against the tool's
# (tests/kubernetes_manifest_test.py), and both together refuse each fault of a table planted
# into a copy of the example or of src/common/failure.hpp, for its own reason; manifests made
# to exhaust the lint are each refused on their own line, and the other files still checked; an
# install of the lint's packages killed part way is done again by the next run. Skipped (exit 77)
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

# copy FILE PATTERN REPLACEMENT...: a copy of the example in $work/kubernetes and of failure.hpp
# in $work/failure.hpp, with FILE (job.yaml, pvc.yaml, README.md or failure.hpp) changed: the first
# match of each PATTERN (a Python regular expression, ^ and $ at each line) by its REPLACEMENT
# (\n a line break, \1 a group). Python rather than sed, whose -i, \n and 0,/re/ are GNU's alone
# (the hosted CI runs this on macOS too). Fails when a PATTERN matches nothing.
copy() {
  local file=$1 target
  shift
  rm -rf "$work/kubernetes" && cp -R "$root/examples/kubernetes" "$work/kubernetes"
  cp "$root/src/common/failure.hpp" "$work/failure.hpp"
  target=$work/kubernetes/$file
  [ "$file" = failure.hpp ] && target=$work/failure.hpp
  python3 - "$target" "$@" <<'PYTHON'
import re, sys
path, edits = sys.argv[1], sys.argv[2:]
with open(path) as handle:
    text = handle.read()
for pattern, replacement in zip(edits[0::2], edits[1::2]):
    text, count = re.subn(pattern, replacement, text, count=1, flags=re.M)
    if not count:
        sys.exit(f"the planted change did not apply: {pattern} matches nothing")
with open(path, "w") as handle:
    handle.write(text)
PYTHON
}

# plant NAME FILE FRAGMENT PATTERN REPLACEMENT...: the example with FILE changed (see copy) must
# fail, with FRAGMENT in a line of the output.
plant() {
  local name=$1 fragment=$3 output status=0
  faults=$((faults + 1))
  if ! output=$(copy "$2" "${@:4}" 2>&1); then
    note "WRONG: $name: $output"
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

# YAML as Kubernetes reads it: YAML 1.1's booleans (no), but not its timestamps and base-60
# numbers, which stay strings, as an environment variable's value must be.
if output=$(copy job.yaml 'allowPrivilegeEscalation: false' 'allowPrivilegeEscalation: no' \
      '^( +)args: .*$' '\g<0>\n\1env:\n\1  - name: STARTS\n\1    value: 10:30\n\1  - name: DAY\n\1    value: 2024-01-01' 2>&1) &&
   output=$(checks "$work/kubernetes" "$work/failure.hpp" 2>&1); then
  note "ok: yes and no are booleans, a time and a date strings"
else
  note "WRONG: yes and no are booleans, a time and a date strings: $output"
  failures=$((failures + 1))
fi

# Kubernetes' types, schemas and rules; each refusal names the field and its line.
plant "broken YAML" job.yaml \
  "job.yaml:13: (YAML): Flow sequence in block collection must be sufficiently indented and end with a ]" \
  '^  completions: 3 ' '  completions: [3 '
plant "a misspelt field of the Job" job.yaml \
  "job.yaml:11: spec.activeDeadlineSecond: IJobSpec has no field activeDeadlineSecond (activeDeadlineSeconds?)" \
  '^spec:$' 'spec:\n  activeDeadlineSecond: 3600'
plant "a misspelt field deep in the pod template" job.yaml \
  "job.yaml:54: spec.template.spec.containers[0].imagePullPolcy: IContainer has no field imagePullPolcy" \
  'imagePullPolicy:' 'imagePullPolcy:'
# The compiler alone names a field its type lacks only where the object has no other fault.
plant "a misspelt field beside a wrong value" job.yaml \
  "job.yaml:54: spec.template.spec.containers[0].imagePullPolcy: IContainer has no field imagePullPolcy" \
  'imagePullPolicy:' 'imagePullPolcy:' '"/recording", "2"' '"/recording", 2'
plant "a value outside an enum" job.yaml \
  "job.yaml:54: spec.template.spec.containers[0].imagePullPolicy: must be one of Always, IfNotPresent, Never" \
  'imagePullPolicy: IfNotPresent' 'imagePullPolicy: IfMissing'
plant "a quantity in a unit Kubernetes does not have" job.yaml \
  'spec.template.spec.containers[0].resources.requests.memory: "96MiB" must match format "quantity"' \
  'memory: 96Mi ' 'memory: 96MiB '
plant "a pod condition without its status" job.yaml \
  'spec.podFailurePolicy.rules[2].onPodConditions[0]: a pod condition needs its status ("True")' \
  '^.*status: "True"\n' ''
plant "restartPolicy OnFailure under a podFailurePolicy" job.yaml \
  "spec.template.spec.restartPolicy: a podFailurePolicy needs restartPolicy Never, not OnFailure" \
  'restartPolicy: Never' 'restartPolicy: OnFailure'
plant "backoffLimitPerIndex in a Job that is not Indexed" job.yaml \
  "spec.backoffLimitPerIndex: backoffLimitPerIndex needs completionMode Indexed" \
  'completionMode: Indexed' 'completionMode: NonIndexed'
plant "an exit-code rule naming another container" job.yaml \
  "spec.podFailurePolicy.rules[0].onExitCodes.containerName: names no container of the pod template: levels" \
  'containerName: speaker-levels' 'containerName: levels'
plant "a memory request above its limit" job.yaml \
  "the request 300Mi is above the limit 256Mi" \
  'memory: 96Mi ' 'memory: 300Mi '
plant "a misspelt resource of a container" job.yaml \
  "job.yaml:71: spec.template.spec.containers[0].resources.limits.memroy: a container has no resource memroy (memory?)" \
  'memory: 256Mi' 'memroy: 256Mi'
# The exit codes as the API server takes them: each once, ascending, and no 0 under In (a
# container that ended well is no failure).
plant "an exit code listed twice" job.yaml \
  "job.yaml:27: spec.podFailurePolicy.rules[0].onExitCodes.values: the exit codes must be listed once each, in ascending order" \
  '\[64, 65, 66, 73, 77\]' '[64, 65, 65, 66, 73, 77]'
plant "0 under the operator In" job.yaml \
  "job.yaml:27: spec.podFailurePolicy.rules[0].onExitCodes.values: the operator In may not list 0" \
  '\[64, 65, 66, 73, 77\]' '[0, 64, 65, 66, 73, 77]'
# 1Gi is 2^30 bytes, above 1G's 10^9.
plant "a memory request of 1Gi above a limit of 1G" job.yaml \
  "spec.template.spec.containers[0].resources.requests.memory: the request 1Gi is above the limit 1G" \
  'memory: 96Mi ' 'memory: 1Gi ' 'memory: 256Mi' 'memory: 1G'
plant "a claim without its storage" pvc.yaml \
  "pvc.yaml:12: spec.resources.requests: a claim's requests need storage, the size of its volume (storag misspelt?)" \
  'storage: 50Gi' 'storag: 50Gi'

# The exit-status policy, against failure.hpp.
plant "65 (a damaged track) retried" job.yaml \
  "FAILED: exit status 65 (data): a rule of its own, FailIndex" \
  '\[64, 65, 66, 73, 77\]' '[64, 66, 73, 77]' '\[70, 74\]' '[65, 70, 74]'
plant "77 (permission) left to the default, which retries" job.yaml \
  "FAILED: exit status 77 (permission): a rule of its own, FailIndex" \
  '\[64, 65, 66, 73, 77\]' '[64, 65, 66, 73]'
plant "a status changed in failure.hpp" failure.hpp \
  "FAILED: exit status 78 (permission): a rule of its own, FailIndex" \
  'permission = 77' 'permission = 78'
plant "a kind of failure added to failure.hpp" failure.hpp \
  "FAILED: exit status 75 (quota): a rule of its own, but no action in this test" \
  '^  io = 74,' '\g<0>\n  quota = 75,'
plant "no second try for a counted status" job.yaml \
  "FAILED: a counted status may be tried again: backoffLimitPerIndex above 0" \
  'backoffLimitPerIndex: 2' 'backoffLimitPerIndex: 0'
# A rule ahead of the others that takes every status but 70 and 74: Count, so that 64 is tried
# again where it should fail at once.
plant "a NotIn rule ahead that takes 64" job.yaml \
  "FAILED: exit status 64 (usage): a rule of its own, FailIndex" \
  '^( +)rules:\n' '\g<0>\1  - action: Count\n\1    onExitCodes:\n\1      operator: NotIn\n\1      values: [70, 74]\n'
plant "another name in the README's table" README.md \
  "FAILED: README: one row for 74, named \`io\`, saying Count" \
  '^\| 74 \| `io`' '| 74 | `ioerr`'
plant "a status changed in the README's table" README.md \
  "FAILED: README: one row for 74, named \`io\`, saying Count" \
  '^\| 74 \| `io`' '| 75 | `io`'
plant "another action in the README's table" README.md \
  "FAILED: README: one row for 77, named \`permission\`, saying FailIndex" \
  '^(\| 77 \|.*)`FailIndex`' '\1`Count`'

# Manifests made to exhaust the lint, given together with one that has a fault: each is refused
# on its own line, FILE:LINE as any problem, and the last is still checked. A YAML bomb (each
# alias expanding nine of the one before), a file above Kubernetes' 1.5 MiB, a document nested
# past the compiler's depth, many documents that each stay within the aliases' limit, more
# documents than the limit, and something that is not a file.
mkdir -p "$work/exhausting"
cat >"$work/exhausting/bomb.yaml" <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata:
  name: bomb
data:
  a: &a ["x", "x", "x", "x", "x", "x", "x", "x", "x"]
  b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]
  c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]
  d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]
  e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]
  f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]
YAML
python3 - "$work/exhausting" <<'PYTHON'
import sys
folder = sys.argv[1]
with open(f"{folder}/large.yaml", "w") as file:
    file.write("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: large\ndata:\n")
    file.write("".join(f"  key{i}: value{i}\n" for i in range(100000)))
with open(f"{folder}/deep.yaml", "w") as file:
    file.write("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: deep\n  labels: " + "[" * 700 + "]" * 700 + "\n")
# 89 aliases of a 500-item anchor keep to the parser's limit, and the first document fits; the
# second would take the file past the limit of its fields.
anchored = "[" + ", ".join(["x"] * 500) + "]"
document = ("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: many\ndata:\n  a: &a " + anchored + "\n"
            + "".join(f"  b{i}: *a\n" for i in range(89)))
with open(f"{folder}/many.yaml", "w") as file:
    file.write("---\n".join([document] * 300))
with open(f"{folder}/documents.yaml", "w") as file:
    file.write("---\n".join(["apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: small\n"] * 1001))
PYTHON
copy job.yaml 'imagePullPolicy:' 'imagePullPolcy:'
faults=$((faults + 1))
status=0
output=$(cd "$work/exhausting" && "$lint" bomb.yaml large.yaml deep.yaml many.yaml documents.yaml /dev/null "$work/kubernetes/job.yaml" 2>&1) ||
  status=$?
missing=""
for line in "bomb.yaml:1: (document): cannot be checked: Excessive alias count" \
  "large.yaml:0: (file): larger than 1.5 MiB, more than Kubernetes stores" \
  "deep.yaml:1: (document): cannot be checked: nested more than 64 levels deep" \
  "many.yaml:97: (document): cannot be checked: more than 50000 fields and items in the file" \
  "documents.yaml:5001: (document): cannot be checked: more than 1000 documents in the file" \
  "/dev/null:0: (file): not a regular file" \
  "job.yaml:54: spec.template.spec.containers[0].imagePullPolcy: IContainer has no field imagePullPolcy"; do
  grep -qF -- "$line" <<<"$output" || missing+=" \"$line\""
done
if [ $status = 1 ] && [ -z "$missing" ] && [ "$(tail -n 1 <<<"$output" | cut -d, -f1)" = "kubernetes lint: 1002 documents (ConfigMap" ]; then
  note "ok: manifests made to exhaust the lint are refused, each on its line, and the next file is checked"
else
  note "WRONG: manifests made to exhaust the lint: status $status, missing$missing, output: $(head -c 2000 <<<"$output")"
  failures=$((failures + 1))
fi

# An install killed part way is done again by the next run. The lint runs from a copy of its
# scripts, with a stand-in npm that writes what a real install writes first and then kills the
# lint; the next run's stand-in finishes.
mkdir -p "$work/tree/scripts" "$work/bin"
cp -R "$root/scripts/kubernetes-lint.sh" "$root/scripts/npm-cache.sh" "$root/scripts/kubernetes-lint" "$work/tree/scripts/"
cat >"$work/bin/npm" <<NPM
#!/usr/bin/env bash
echo "npm \$*" >>"$work/npm-runs"
mkdir -p node_modules/kubernetes-models
echo '{}' >node_modules/kubernetes-models/package.json
if [ -e "$work/kill" ]; then kill -KILL "\$(cat "$work/lint.pid")"; sleep 1; fi
NPM
chmod +x "$work/bin/npm"
touch "$work/kill"
(PATH="$work/bin:$PATH" bash -c 'echo $$ >"$1"; exec "$2" x.yaml' - "$work/lint.pid" "$work/tree/scripts/kubernetes-lint.sh" ||
  true) >/dev/null 2>&1
rm "$work/kill"
PATH="$work/bin:$PATH" "$work/tree/scripts/kubernetes-lint.sh" x.yaml >/dev/null 2>&1 || true
faults=$((faults + 1))
if [ "$(grep -c '^npm ci ' "$work/npm-runs")" = 2 ] && [ "$(ls "$work/tree/.cache")" = kubernetes-lint ]; then
  note "ok: an install killed part way is done again"
else
  note "WRONG: an install killed part way is not done again: $(cat "$work/npm-runs"); .cache: $(ls "$work/tree/.cache")"
  failures=$((failures + 1))
fi

# The pod's working folder, as its command line gives it.
plant "--folder naming another folder than the mount" job.yaml \
  "FAILED: one mount, on the tool's working folder (/recordings)" \
  '"--folder", "/recording"' '"--folder", "/recordings"'
plant "--keep, where the README says the tracks are removed" job.yaml \
  "FAILED: the tracks are removed after the run, as the README says: no --keep" \
  '"--folder", "/recording"' '"--keep", "--folder", "/recording"'

# One document with one problem: the lint's count says so in the singular.
faults=$((faults + 1))
copy pvc.yaml 'storage: 50Gi' 'storag: 50Gi'
output=$(cd "$work/kubernetes" && "$lint" pvc.yaml 2>&1) || true
if grep -qxF "kubernetes lint: 1 document (PersistentVolumeClaim), 1 problem" <<<"$output"; then
  note "ok: one document, one problem"
else
  note "WRONG: one document, one problem: $output"
  failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
  note "$failures of $faults planted faults went wrong"
  exit 1
fi
note "the example passed and each of $faults planted faults was refused for its own reason"
