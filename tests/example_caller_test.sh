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

# Two one-second tracks at 8 kHz.
python3 - "$folder" <<'PYTHON'
import sys, wave
for name in ("a.wav", "b.wav"):
    with wave.open(f"{sys.argv[1]}/{name}", "wb") as track:
        track.setnchannels(1)
        track.setsampwidth(2)
        track.setframerate(8000)
        track.writeframes(b"\x00\x10" * 8000)
PYTHON
output=$(HOME=$work python3 "$example" "$tool" 2 10 a.wav b.wav) || fail "a complete run failed"
for speaker in "1/2 a.wav" "2/2 b.wav"; do
  grep -qF "speaker $speaker [##############################] 100%" <<<"$output" ||
    fail "no full bar for speaker $speaker"
done
grep -qxF "2 speakers, 20 readings; 2 tracks removed" <<<"$output" || fail "no closing line"
[ "$(tail -n 1 <<<"$output")" = "Done: the levels are ready." ] || fail "no message of success"
[ -f "$folder/decibelarrayFULL.json" ] || fail "no result file"

# One message per failure class: a missing track, a track that is not audio, a bad command line.
echo "just words" >"$folder/notes.wav"
while IFS='|' read -r arguments message; do
  # shellcheck disable=SC2086  # the arguments are words
  if output=$(HOME=$work python3 "$example" "$tool" $arguments); then fail "$arguments: did not fail"; fi
  grep -qxF "$message" <<<"$output" || fail "$arguments: no \"$message\""
  grep -qF "(details for support: speaker-levels: error: " <<<"$output" || fail "$arguments: no details"
done <<'ROWS'
1 10 gone.wav|A recording is missing.
1 10 notes.wav|A recording is damaged or in a format that cannot be read.
x 10 a.wav|Something went wrong inside the app (the measuring tool was called wrongly).
ROWS
echo "example_caller_test: passed"
