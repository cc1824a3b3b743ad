#!/usr/bin/env bash
# The smoke check (tests/release/smoke.sh) passes a good release archive and refuses each fault of
# a table planted into a copy of it: a tool that misreads, keeps the tracks, answers with the wrong
# status, removes a track or writes a result after a failed run, or writes to standard output, a
# damaged binary, one for another system, a viewer that draws nothing, and wrong expected
# results. Each must fail for its own reason, named in the verdict line; a lossy reading one step
# off must still pass, as the check allows.
#
#   tests/release/smoke_test.sh speaker-levels-VERSION-linux-x86_64.tar.gz
#
# The archive's programs must run on this machine.
# shellcheck disable=SC2016  # the planted wrappers are shell code of their own, expanded when they run
set -euo pipefail
here=$(CDPATH= cd "$(dirname "$0")" && pwd)
archive=$(CDPATH= cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 cases=0 faults=0
note() { printf 'smoke_test: %s\n' "$*"; }

# The expected lossless readings are the levels known without our code (smoke/make_tracks.sh
# computed them from the samples), not whatever a build once wrote.
known=$(cat "$here/smoke/lossless.txt")
for speaker in 1 2 3 6; do
  if ! grep -qF "\"speaker${speaker}info\":[$known]" "$here/smoke/tones.expected.json"; then
    note "WRONG: speaker $speaker's expected readings are not the known levels [$known]"
    failures=$((failures + 1))
  fi
done

tar -xzf "$archive" -C "$work"
top=$(cd "$work" && echo speaker-levels-*)
good="$work/$top"
mv "$good/bin/speaker-levels" "$work/speaker-levels.real"

# expect NAME OUTCOME FRAGMENT [FIXTURES]: smoke.sh on the archive made of $good must end with
# OUTCOME (passed or FAILED), its verdict line holding FRAGMENT.
expect() {
  local name=$1 outcome=$2 fragment=$3 fixtures=${4:-$here/smoke} verdict status=0 wanted
  cases=$((cases + 1))
  [ "$outcome" = passed ] || faults=$((faults + 1))
  rm -f "$work/case.tar.gz"
  tar -C "$work" -czf "$work/case.tar.gz" "$top"
  verdict=$(SMOKE_FIXTURES=$fixtures sh "$here/smoke.sh" "$work/case.tar.gz") || status=$?
  if [ "$outcome" = passed ]; then wanted=0; else wanted=1; fi
  if [[ "$verdict" == "smoke: $outcome "*"$fragment"* ]] && [ $status -eq $wanted ]; then
    note "ok: $name"
  else
    note "WRONG: $name: status $status, verdict: $verdict (expected $outcome with \"$fragment\")"
    failures=$((failures + 1))
  fi
}

# tool FAULT: bin/speaker-levels becomes a wrapper of the real tool with FAULT (shell code) in it.
# It runs the real tool as `real "$@"`, its status then in $status; $folder is the working folder,
# $result the result file.
tool() {
  cat >"$good/bin/speaker-levels" <<WRAPPER
#!/bin/sh
folder="\$HOME/Library/Application Support/Kelmora Extension/TEMPFILES"
result="\$folder/decibelarrayFULL.json"
real() { "$work/speaker-levels.real" "\$@"; }
$1
WRAPPER
  chmod +x "$good/bin/speaker-levels"
}
# shift SPEAKER STEPS FILE: moves the first reading of a speaker by STEPS of 0.0001 dB.
cat >"$work/shift" <<'SHIFT'
awk -v s="\"speaker$1info\":[" -v d="$2" '{
  i = index($0, s) + length(s); rest = substr($0, i); n = match(rest, /[,\]]/)
  printf "%s%.4f%s", substr($0, 1, i - 1), substr(rest, 1, n - 1) + d / 10000, substr(rest, n) }' "$3" >"$3.new"
mv "$3.new" "$3"
SHIFT
shift_reading() { sh "$work/shift" "$@"; }

tool 'real "$@"'
expect "the archive as it is" passed "six tracks read as expected"

# ---- faults in the tool
tool 'case "$1" in --version) echo "speaker-levels 0.0.1"; real --version | sed 1d ;; *) real "$@" ;; esac'
expect "another version" FAILED '--version says "speaker-levels 0.0.1"'
head -c 100000 "$work/speaker-levels.real" >"$good/bin/speaker-levels"
chmod +x "$good/bin/speaker-levels"
expect "a truncated binary" FAILED "--version failed"
# The binary with its ELF header's machine made aarch64 (0xb7, bytes 18 and 19), which the kernel
# here will not run: the archive of another system.
{ head -c 18 "$work/speaker-levels.real"; printf '\267\000'; tail -c +21 "$work/speaker-levels.real"; } >"$good/bin/speaker-levels"
chmod +x "$good/bin/speaker-levels"
mkdir -p "$work/binfmt/none" "$work/binfmt/qemu" && echo enabled >"$work/binfmt/qemu/qemu-aarch64"
SMOKE_BINFMT=$work/binfmt/none expect "an archive for another system" FAILED \
  "the archive's programs are for Linux aarch64; this machine runs Linux x86_64"
# With qemu registered for it, the system is not to blame: the failure is the tool's own.
SMOKE_BINFMT=$work/binfmt/qemu expect "the same with qemu-aarch64 registered" FAILED "--version failed: "
tool "real \"\$@\"; status=\$?; [ \$status -ne 0 ] || sh \"$work/shift\" 2 1 \"\$result\"; exit \$status"
expect "a lossless reading one step off" FAILED "speaker 2 reads [-0.0002, -6.0206"
tool "real \"\$@\"; status=\$?; [ \$status -ne 0 ] || sh \"$work/shift\" 5 -2 \"\$result\"; exit \$status"
expect "a lossy reading two steps off" FAILED "speaker 5 window 0 reads"
tool "real \"\$@\"; status=\$?; [ \$status -ne 0 ] || sh \"$work/shift\" 4 1 \"\$result\"; exit \$status"
expect "a lossy reading one step off (allowed)" passed "six tracks read as expected"
tool 'real "$@"; status=$?
[ $status -ne 0 ] || { sed "s/\],\"speaker6info/, -1000],\"speaker6info/" "$result" >"$result.x" && mv "$result.x" "$result"; }; exit $status'
expect "a window too many" FAILED "speaker 5 has 11 windows, not 10"
tool 'for n in "$@"; do [ -f "$folder/$n" ] && cp "$folder/$n" "$folder/$n.kept"; done
real "$@"; status=$?
for n in "$@"; do [ -f "$folder/$n.kept" ] && mv "$folder/$n.kept" "$folder/$n"; done; exit $status'
expect "the tracks kept" FAILED "tone.wav was not removed"
tool 'real "$@"; status=$?; [ $status -ne 66 ] || status=1; exit $status'
expect "status 1 for a missing track" FAILED "a missing track gave exit status 1, not 66"
tool 'real "$@"; status=$?; [ $status -ne 65 ] || status=66; exit $status'
expect "status 66 for a damaged track" FAILED "a damaged track gave exit status 66, not 65"
tool 'real "$@"; status=$?; [ $status -eq 0 ] || rm -f "$folder/tone.mp3"; exit $status'
expect "a failed run removing a track" FAILED "tone.mp3 was removed after the run with a missing track"
# The damaged track is named only in the run it fails: it must outlive every run.
tool 'real "$@"; status=$?; [ $status -ne 65 ] || rm -f "$folder/damaged.flac"; exit $status'
expect "a run removing the damaged track it failed on" FAILED "damaged.flac, named in no run that ended well, was removed"
tool 'real "$@"; status=$?; [ $status -eq 0 ] || printf "{}" >"$result"; exit $status'
expect "a failed run writing a result" FAILED "a result file was written after the run with a missing track"
tool '[ "$1" = --version ] || echo 50%; real "$@"'
expect "a line on standard output" FAILED "the tool wrote to standard output: 50%"
tool 'real "$@"'

# ---- a fault in the viewer
mv "$good/bin/speaker-levels-view" "$work/speaker-levels-view.real"
printf '#!/bin/sh\n: >"$2"\n' >"$good/bin/speaker-levels-view"
chmod +x "$good/bin/speaker-levels-view"
expect "a viewer that draws nothing" FAILED "does not begin as an SVG"
mv "$work/speaker-levels-view.real" "$good/bin/speaker-levels-view"

# ---- faults in the expected result
planted="$work/fixtures"
plant() {  # plant SPEAKER STEPS: the fixtures with one expected reading moved
  rm -rf "$planted"
  cp -R "$here/smoke" "$planted"
  shift_reading "$1" "$2" "$planted/tones.expected.json"
}
plant 3 -1
expect "an expected lossless reading one step off" FAILED "speaker 3 reads [-0.0003, -6.0206" "$planted"
plant 4 2
expect "an expected lossy reading two steps off" FAILED "speaker 4 window 0 reads" "$planted"
sed 's/, [^],]*\],"speaker6info/],"speaker6info/' "$here/smoke/tones.expected.json" >"$planted/tones.expected.json"
expect "an expected result a window short" FAILED "speaker 5 has 10 windows, not 9" "$planted"

if [ $failures -ne 0 ]; then
  note "$failures case(s) went wrong"
  exit 1
fi
note "all $cases cases right: the smoke check passed ${archive##*/} and refused each of $faults planted faults for its own reason"
