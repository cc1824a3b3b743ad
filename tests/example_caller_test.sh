#!/usr/bin/env bash
# The example caller (examples/progress_caller.py) runs the built tool as a calling program does:
# its progress bar reaches 100 % for every speaker, and each failure class gives the person its
# own message. Skipped (exit 77) without python3, except in CI (CI=true), where that fails.
#
#   example_caller_test.sh EXAMPLE TOOL [EMULATOR WORDS...]
set -euo pipefail
example=$1
tool=$2
shift 2
if ! command -v python3 >/dev/null 2>&1; then
  echo "python3 is missing"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder="$work/Library/Application Support/Kelmora Extension/TEMPFILES"
mkdir -p "$folder"
if [ $# -gt 0 ]; then
  # A cross build: the caller starts one program, which runs the tool through the emulator.
  printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "$@" "$tool")" >"$work/tool"
  chmod +x "$work/tool"
  tool=$work/tool
fi

fail() {
  echo "example_caller_test: $1"
  echo "its output was:"
  echo "$output"
  exit 1
}

# One-second tracks at 8 kHz, of the names given, in the working folder (or in $into).
tracks() {
  python3 - "${into:-$folder}" "$@" <<'PYTHON'
import sys, wave
for name in sys.argv[2:]:
    with wave.open(f"{sys.argv[1]}/{name}", "wb") as track:
        track.setnchannels(1)
        track.setsampwidth(2)
        track.setframerate(8000)
        track.writeframes(b"\x00\x10" * 8000)
PYTHON
}
tracks a.wav b.wav
output=$(HOME=$work python3 "$example" "$tool" 2 10 a.wav b.wav) || fail "a complete run failed"
for speaker in "1/2 a.wav" "2/2 b.wav"; do
  grep -qF "speaker $speaker [##############################] 100%" <<<"$output" ||
    fail "no full bar for speaker $speaker"
done
grep -qxF "2 speakers, 20 readings; 2 tracks removed" <<<"$output" || fail "no closing line"
[ "$(tail -n 1 <<<"$output")" = "Done: the levels are ready." ] || fail "no message of success"
[ -f "$folder/decibelarrayFULL.json" ] || fail "no result file"

# The tool's options pass through as they are: a folder of its own, the track kept; one speaker
# and one track are counted as such.
mkdir "$work/own"
into=$work/own tracks a.wav
output=$(python3 "$example" "$tool" --folder "$work/own" --keep 1 10 a.wav) || fail "a run with options failed"
grep -qxF "1 speaker, 10 readings; 0 tracks removed" <<<"$output" || fail "no closing line for one speaker kept"
for kept in a.wav decibelarrayFULL.json; do [ -f "$work/own/$kept" ] || fail "$kept is not in the folder given"; done

# Its own command line: --help prints the usage; without TOOL the usage goes to standard error,
# and a TOOL that cannot be started gets one line saying why, not a traceback (status 2 both).
output=$(python3 "$example" --help) || fail "--help failed"
grep -qx "usage: progress_caller.py TOOL .*SPEAKERS WINDOWS_PER_SECOND TRACK\.\.\." <<<"$output" ||
  fail "--help: no usage line"
while IFS='|' read -r arguments said; do
  status=0
  # shellcheck disable=SC2086  # the arguments are words
  output=$(python3 "$example" $arguments 2>&1 >/dev/null) || status=$?
  [ "$status" = 2 ] || fail "\"$arguments\": status $status, not 2"
  # shellcheck disable=SC2053  # a pattern: the usage is two lines
  [[ $output == $said ]] || fail "\"$arguments\": not \"$said\": $output"
done <<ROWS
|usage: progress_caller.py TOOL *
$work/no-such-tool 1 10 a.wav|progress_caller.py: cannot start $work/no-such-tool: No such file or directory
$work/own/a.wav 1 10 a.wav|progress_caller.py: cannot start $work/own/a.wav: Permission denied
ROWS

# The failures the tool can be made to give here, each with its own message: a missing track, a
# track that is not audio, a bad command line, more readings than a run may hold, a folder at the
# result's path.
tracks a.wav
echo "just words" >"$folder/notes.wav"
failing() {  # failing ARGUMENTS MESSAGE DETAILS [TOOL]
  # shellcheck disable=SC2086  # the arguments are words
  if output=$(HOME=$work python3 "$example" "${4:-$tool}" $1); then fail "$1: did not fail"; fi
  [ "$(tail -n 2 <<<"$output" | head -n 1)" = "$2" ] || fail "$1: not \"$2\""
  grep -qF "(details for support: $3" <<<"$output" || fail "$1: no details"
}
while IFS='|' read -r arguments message; do
  failing "$arguments" "$message" "speaker-levels: error: "
done <<'ROWS'
1 10 gone.wav|A recording is missing.
1 10 notes.wav|A recording is damaged or in a format that cannot be read.
x 10 a.wav|Something went wrong inside the app (the measuring tool was called wrongly).
1 67108865 a.wav|Something went wrong inside the measuring tool.
ROWS
rm "$folder/decibelarrayFULL.json"
mkdir "$folder/decibelarrayFULL.json"
failing "1 10 a.wav" "The result cannot be saved in the recordings folder." "speaker-levels: error: "

# Every status of the table, and what is not in it, from a stand-in that exits with the status
# it is given (the rest cannot all be made to happen here: a failing disk, or, as root, a denied
# permission).
printf '#!/bin/sh\necho "speaker-levels: error: planted" >&2\n[ "$1" = killed ] && kill -9 $$\nexit "$1"\n' \
  >"$work/stand-in"
chmod +x "$work/stand-in"
while IFS='|' read -r status message; do
  failing "$status" "$message" "speaker-levels: error: planted)" "$work/stand-in"
done <<'ROWS'
64|Something went wrong inside the app (the measuring tool was called wrongly).
65|A recording is damaged or in a format that cannot be read.
66|A recording is missing.
70|Something went wrong inside the measuring tool.
73|The result cannot be saved in the recordings folder.
74|Reading or saving failed part way; the disk may be full or failing.
77|The app may not read, save or remove files in the recordings folder.
1|The measuring tool stopped unexpectedly (status 1).
killed|The measuring tool stopped unexpectedly (status -9).
ROWS
echo "example_caller_test: passed"
