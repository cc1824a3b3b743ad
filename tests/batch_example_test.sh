#!/usr/bin/env bash
# The batch example (examples/batch/run-many.sh) with the built tool, as it runs without podman:
# each recording folder gets its result in speaker order (tracks.txt's, else the names' order)
# and loses its tracks; each failure is named in the summary with its status and the tool's line,
# and the others still run; no more than two runs at a time. Skipped (exit 77) without python3,
# except in CI (CI=true), where that fails.
#
#   batch_example_test.sh RUN_MANY TOOL [EMULATOR WORDS...]
set -euo pipefail
runmany=$1 tool=$2
shift 2
if ! command -v python3 >/dev/null 2>&1; then
  echo "python3 is missing"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -gt 0 ]; then
  # A cross build: the script starts one program, which runs the tool through the emulator.
  printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "$@" "$tool")" >"$work/tool"
  chmod +x "$work/tool"
  tool=$work/tool
fi

passes=0 failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
gone() { local f; for f; do [ ! -e "$f" ] || return 1; done; }
there() { local f; for f; do [ -e "$f" ] || return 1; done; }
same() { local f; for f in "${@:2}"; do cmp -s "$1" "$f" || return 1; done; }  # same FILE FILE...

# One-second 8 kHz tracks of one constant sample: 4096 reads -18.0618 dBFS, 8192 reads -12.0412.
wav() {  # wav PATH SAMPLE
  python3 - "$1" "$2" <<'PYTHON'
import struct, sys, wave
with wave.open(sys.argv[1], "wb") as track:
    track.setnchannels(1)
    track.setsampwidth(2)
    track.setframerate(8000)
    track.writeframes(struct.pack("<h", int(sys.argv[2])) * 8000)
PYTHON
}
low="[$(printf -- '-18.0618, %.0s' 1 2 3 4 5 6 7 8 9)-18.0618]"
high="[$(printf -- '-12.0412, %.0s' 1 2 3 4 5 6 7 8 9)-12.0412]"

dir=$work/recordings
mkdir -p "$dir"/{listed,sorted,damaged,missing,empty}
# listed: tracks.txt puts the loud track first, against the names' order.
wav "$dir/listed/a.wav" 4096
wav "$dir/listed/b.wav" 8192
printf 'b.wav\na.wav\n' >"$dir/listed/tracks.txt"
# sorted: no list, so 1.wav is speaker 1.
wav "$dir/sorted/1.wav" 4096
wav "$dir/sorted/2.wav" 8192
echo "just words" >"$dir/damaged/a.wav"
wav "$dir/damaged/b.wav" 4096
printf 'gone.wav\n' >"$dir/missing/tracks.txt"

status=0
summary=$("$runmany" --rate 10 --binary "$tool" "$dir") || status=$?
echo "$summary"
result() { cat "$dir/$1/decibelarrayFULL.json" 2>/dev/null; }
check "exit status 1 when a recording failed" [ "$status" = 1 ]
check "listed: speakers in tracks.txt's order" \
  [ "$(result listed)" = "{\"speaker1info\":$high,\"speaker2info\":$low}" ]
check "sorted: speakers in the names' order" \
  [ "$(result sorted)" = "{\"speaker1info\":$low,\"speaker2info\":$high}" ]
check "the tracks of a complete run are removed" \
  gone "$dir/listed/a.wav" "$dir/listed/b.wav" "$dir/sorted/1.wav" "$dir/sorted/2.wav"
check "the tracks of a failed run stay" there "$dir/damaged/a.wav" "$dir/damaged/b.wav"
check "no result for a failed run" gone "$dir/damaged/decibelarrayFULL.json"
while IFS= read -r line; do
  check "summary: $line" grep -qxF -- "$line" <<<"$summary"
done <<'LINES'
listed: 0 (done)
sorted: 0 (done)
empty: skipped (nothing to analyse)
5 recordings (binary runs): 2 succeeded, 2 failed, 1 skipped
LINES
# The tool's line names the track in the recording's folder, not in the run's scratch home.
starts() { grep -qxF -- "$1" < <(cut -c "1-${#1}" <<<"$2"); }  # starts PREFIX TEXT: a line of TEXT begins with PREFIX
check "summary: damaged, 65 and the tool's line" starts \
  "damaged: 65 (a track that is not audio or is damaged): speaker-levels: error: track $dir/damaged/a.wav: " "$summary"
check "summary: missing, 66 and the tool's line" starts \
  "missing: 66 (a track or the working folder is missing): speaker-levels: error: track $dir/missing/gone.wav: " "$summary"

# A second run over the same folders. listed holds its result, its tracks.txt and none of its
# tracks, only-result its result alone: both were done and stay as they are. sorted gets new
# tracks beside its result, the loud one first this time: its result is replaced. The failed
# ones fail again, keeping their tracks.
cp "$dir/listed/decibelarrayFULL.json" "$work/listed.json"
mkdir "$dir/only-result"
cp "$work/listed.json" "$dir/only-result/decibelarrayFULL.json"
wav "$dir/sorted/1.wav" 8192
wav "$dir/sorted/2.wav" 4096
status=0
summary=$("$runmany" --rate 10 --binary "$tool" "$dir") || status=$?
echo "$summary"
check "again: exit status 1, as two recordings still fail" [ "$status" = 1 ]
while IFS= read -r line; do
  check "again: summary: $line" grep -qxF -- "$line" <<<"$summary"
done <<'LINES'
listed: earlier (done by an earlier run: the folder holds its result)
only-result: earlier (done by an earlier run: the folder holds its result)
sorted: 0 (done)
6 recordings (binary runs): 3 succeeded, 2 failed, 1 skipped
LINES
check "again: damaged fails with 65" grep -q '^damaged: 65 ' <<<"$summary"
check "again: the results done before are left as they were" \
  same "$work/listed.json" "$dir/listed/decibelarrayFULL.json" "$dir/only-result/decibelarrayFULL.json"
check "again: a result beside new tracks is replaced" \
  [ "$(result sorted)" = "{\"speaker1info\":$high,\"speaker2info\":$low}" ]
check "again: the tracks of a failed run stay" there "$dir/damaged/a.wav" "$dir/damaged/b.wav"

# Two at a time: a stand-in tool that notes how many runs overlap it, over six recordings.
mkdir -p "$work/many" "$work/marks"
for i in 1 2 3 4 5 6; do mkdir "$work/many/r$i" && echo x >"$work/many/r$i/t.wav"; done
cat >"$work/stand-in" <<STANDIN
#!/usr/bin/env bash
touch "$work/marks/\$\$"
ls "$work/marks" | wc -l >>"$work/overlaps"
sleep 0.3
rm "$work/marks/\$\$"
STANDIN
chmod +x "$work/stand-in"
summary=$("$runmany" --binary "$work/stand-in" "$work/many") || true
check "six recordings run" grep -qxF "6 recordings (binary runs): 6 succeeded, 0 failed, 0 skipped" <<<"$summary"
most=$(sort -n "$work/overlaps" | tail -n 1)
check "two runs at a time, no more (saw $most)" [ "$most" = 2 ]

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
