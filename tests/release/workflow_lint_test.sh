#!/usr/bin/env bash
# The workflow lint (scripts/workflow-lint.sh) passes the hosted CI's workflow and refuses each
# fault of a table planted into a copy of it, naming it: a runner that does not exist, a job that
# needs one that does not exist, an expression reading what the matrix does not have, broken YAML,
# an action pinned to a branch (one named like a version too), to a short hash or to a commit without its release, a script that
# is not in the repository, and one started directly that is not executable.
#
#   tests/release/workflow_lint_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
workflow="$root/.github/workflows/ci.yml"
lint="$root/scripts/workflow-lint.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 faults=0
note() { printf 'workflow_lint_test: %s\n' "$*"; }

if ! output=$("$lint" "$workflow" 2>&1); then
  note "WRONG: the workflow itself does not pass: $output"
  exit 1
fi
note "ok: the workflow passes: ${output##*$'\n'}"

# plant NAME SED FRAGMENT: the workflow changed by the sed script must fail, with FRAGMENT in a
# line of the lint's output; the sed script must change something.
plant() {
  local name=$1 script=$2 fragment=$3 output status=0
  faults=$((faults + 1))
  sed "$script" "$workflow" >"$work/ci.yml"
  if cmp -s "$workflow" "$work/ci.yml"; then
    note "WRONG: $name: the planted change did not apply ($script)"
    failures=$((failures + 1))
    return
  fi
  output=$("$lint" "$work/ci.yml" 2>&1) || status=$?
  if [ $status -eq 1 ] && grep -qF -- "$fragment" <<<"$output"; then
    note "ok: $name"
  else
    note "WRONG: $name: status $status, output: $output (expected \"$fragment\")"
    failures=$((failures + 1))
  fi
}

plant "a runner that does not exist" 's/macos-15-intel\]/macos-16-intel]/' 'label "macos-16-intel" is unknown'
plant "a job needing one that does not exist" '0,/needs: linux/s//needs: build/' 'needs job "build" which does not exist'
plant "an expression reading what the matrix lacks" 's/matrix\.image }}" archives/matrix.images }}" archives/' 'property "images" is not defined'
plant "broken YAML" 's/^    runs-on: ubuntu-24.04$/    runs-on: "ubuntu-24.04/' 'actionlint could not read the file'
plant "an action pinned to a branch" '0,/actions\/checkout@[0-9a-f]*/s//actions\/checkout@main/' 'actions/checkout@main is pinned neither to a full commit nor to a release tag'
plant "an action pinned to a branch named like a version" '0,/actions\/checkout@[0-9a-f]*/s//actions\/checkout@v4-beta/' 'actions/checkout@v4-beta is pinned neither to a full commit nor to a release tag'
plant "an action pinned to a short hash" '0,/actions\/checkout@\([0-9a-f]\{7\}\)[0-9a-f]*/s//actions\/checkout@\1/' 'is pinned neither to a full commit nor to a release tag'
plant "a commit without its release" '0,/ # v4\.3\.0$/s///' 'actions/download-artifact is pinned to a commit without its release in a comment'
plant "a script not in the repository" '0,/tests\/release\/smoke\.sh/s//tests\/release\/smoke-check.sh/' 'runs tests/release/smoke-check.sh, which is not in the repository'
plant "a script started directly but not executable" 's|scripts/qemu-binfmt.sh x86_64|scripts/workflow-lint/lint.cjs x86_64|' 'starts scripts/workflow-lint/lint.cjs, which is not executable'

if [ $failures -ne 0 ]; then
  note "$failures of $faults planted faults went wrong"
  exit 1
fi
note "the lint passed the workflow and refused each of $faults planted faults, naming it"
