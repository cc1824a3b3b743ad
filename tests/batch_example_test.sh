#!/usr/bin/env bash
# The batch example (examples/batch/run-many.sh) with the built tool, as it runs without podman:
# each recording folder gets its result in speaker order (tracks.txt's, else the names' order)
# and loses its tracks; each failure is named in the summary with its status and the tool's line,
# and the others still run; run again, a folder done is left as it is, and so is one whose run
# could not remove a track, its result kept; no more than two runs at a time. Skipped (exit 77)
# without python3, except in CI (CI=true), where that fails.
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
# linked: an old result beside two links to tracks kept elsewhere, which are analysed, the links
# removed and what they lead to kept. dangling: an old result beside a link that leads nowhere, a
# track that is there (the tool names it missing), not one an earlier run removed.
mkdir -p "$dir"/{linked,dangling} "$work/kept"
wav "$work/kept/loud.wav" 8192
wav "$work/kept/soft.wav" 4096
ln -s "$work/kept/loud.wav" "$dir/linked/1.wav"
ln -s "$work/kept/soft.wav" "$dir/linked/2.wav"
ln -s "$work/kept/none.wav" "$dir/dangling/1.wav"
echo '{}' | tee "$dir/linked/decibelarrayFULL.json" >"$dir/dangling/decibelarrayFULL.json"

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
check "no record of the speakers' order is left where the run removed all tracks or none" \
  gone "$dir/sorted/.run-many-tracks" "$dir/damaged/.run-many-tracks"
check "linked: the links' tracks replace the old result" \
  [ "$(result linked)" = "{\"speaker1info\":$high,\"speaker2info\":$low}" ]
check "linked: the links are removed" gone "$dir/linked/1.wav" "$dir/linked/2.wav"
check "linked: what they lead to is kept" there "$work/kept/loud.wav" "$work/kept/soft.wav"
while IFS= read -r line; do
  check "summary: $line" grep -qxF -- "$line" <<<"$summary"
done <<'LINES'
listed: 0 (done)
sorted: 0 (done)
linked: 0 (done)
empty: skipped (nothing to analyse)
7 recordings (binary runs): 3 succeeded, 3 failed, 1 skipped
LINES
# The tool's line names the track in the recording's folder, not in the run's scratch home.
starts() { grep -qxF -- "$1" < <(cut -c "1-${#1}" <<<"$2"); }  # starts PREFIX TEXT: a line of TEXT begins with PREFIX
check "summary: damaged, 65 and the tool's line" starts \
  "damaged: 65 (a track that is not audio or is damaged): speaker-levels: error: track $dir/damaged/a.wav: " "$summary"
check "summary: missing, 66 and the tool's line" starts \
  "missing: 66 (a track or the working folder is missing): speaker-levels: error: track $dir/missing/gone.wav: " "$summary"
check "summary: dangling, 66 and the tool's line" starts \
  "dangling: 66 (a track or the working folder is missing): speaker-levels: error: track $dir/dangling/1.wav: " "$summary"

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
8 recordings (binary runs): 4 succeeded, 3 failed, 1 skipped
LINES
check "again: damaged fails with 65" grep -q '^damaged: 65 ' <<<"$summary"
check "again: the results done before are left as they were" \
  same "$work/listed.json" "$dir/listed/decibelarrayFULL.json" "$dir/only-result/decibelarrayFULL.json"
check "again: a result beside new tracks is replaced" \
  [ "$(result sorted)" = "{\"speaker1info\":$high,\"speaker2info\":$low}" ]
check "again: the tracks of a failed run stay" there "$dir/damaged/a.wav" "$dir/damaged/b.wav"

# A track the tool cannot remove (one made immutable, say): a stand-in runs the tool and puts the
# last track back, ending as the tool then does, with 77, the result written and the tracks before
# that one gone. Run again, such a folder is named and left as it is, whether tracks.txt lists its
# speakers (listed) or the record run-many.sh wrote beside them (unlisted); a folder where that
# record cannot be written (norecord) is not run.
stuck=$work/stuck
mkdir -p "$stuck"/{unlisted,listed} "$stuck/norecord/.run-many-tracks"
wav "$stuck/unlisted/a.wav" 4096
wav "$stuck/unlisted/b.wav" 8192
wav "$stuck/listed/a.wav" 4096
wav "$stuck/listed/b.wav" 8192
printf 'b.wav\na.wav\n' >"$stuck/listed/tracks.txt"
wav "$stuck/norecord/a.wav" 4096
cat >"$work/stand-in" <<STANDIN
#!/usr/bin/env bash
last="\$HOME/Library/Application Support/Kelmora Extension/TEMPFILES/\${!#}" kept=\$(mktemp)
cp "\$last" "\$kept"
"$tool" "\$@" || exit
mv "\$kept" "\$last"
echo "speaker-levels: error: cannot remove track: \$last: Operation not permitted" >&2
exit 77
STANDIN
chmod +x "$work/stand-in"
summary=$("$runmany" --rate 10 --binary "$work/stand-in" "$stuck") || true
echo "$summary"
check "stuck: the first run ends with 77" \
  [ "$(grep -c ': 77 (permission denied): speaker-levels: error: cannot remove track: ' <<<"$summary")" = 2 ]
cp "$stuck/unlisted/decibelarrayFULL.json" "$work/unlisted.json"
cp "$stuck/listed/decibelarrayFULL.json" "$work/listed.json"
check "stuck: the results are complete" \
  [ "$(cat "$work/unlisted.json")" = "{\"speaker1info\":$low,\"speaker2info\":$high}" ]
status=0
summary=$("$runmany" --rate 10 --binary "$tool" "$stuck") || status=$?
echo "$summary"
check "stuck again: exit status 1" [ "$status" = 1 ]
while IFS= read -r line; do
  check "stuck again: summary: $line" grep -qxF -- "$line" <<<"$summary"
done <<'LINES'
listed: unfinished (left by an earlier run that wrote the result and did not finish removing the tracks): 1 of 2 tracks still there beside the complete result (remove them, and the folder counts as done)
unlisted: unfinished (left by an earlier run that wrote the result and did not finish removing the tracks): 1 of 2 tracks still there beside the complete result (remove them, and the folder counts as done)
3 recordings (binary runs): 0 succeeded, 3 failed, 0 skipped
LINES
check "stuck again: summary: norecord, and why" grep -qxF -- "norecord: unrecorded (the speakers' order cannot be kept for a later run): cannot write $stuck/norecord/.run-many-tracks: Is a directory" <<<"$summary"
check "stuck again: unlisted's result is kept" same "$work/unlisted.json" "$stuck/unlisted/decibelarrayFULL.json"
check "stuck again: listed's result is kept" same "$work/listed.json" "$stuck/listed/decibelarrayFULL.json"
check "stuck again: the tracks left are kept" there "$stuck/unlisted/b.wav" "$stuck/listed/a.wav" "$stuck/norecord/a.wav"
# Once the tracks left are removed, the folders were done, and the record has served.
rm -f "$stuck/unlisted/b.wav" "$stuck/listed/a.wav"
summary=$("$runmany" --rate 10 --binary "$tool" "$stuck") || true
check "stuck, cleared: unlisted done earlier" grep -qx 'unlisted: earlier .*' <<<"$summary"
check "stuck, cleared: listed done earlier" grep -qx 'listed: earlier .*' <<<"$summary"
check "stuck, cleared: the record is gone" gone "$stuck/unlisted/.run-many-tracks"

# Two at a time: a stand-in tool that notes how many runs overlap it, over six recordings.
mkdir -p "$work/many" "$work/marks"
for i in 1 2 3 4 5 6; do mkdir "$work/many/r$i" && echo x >"$work/many/r$i/t.wav"; done
cat >"$work/overlapping" <<STANDIN
#!/usr/bin/env bash
touch "$work/marks/\$\$"
ls "$work/marks" | wc -l >>"$work/overlaps"
sleep 0.3
rm "$work/marks/\$\$"
STANDIN
chmod +x "$work/overlapping"
summary=$("$runmany" --binary "$work/overlapping" "$work/many") || true
check "six recordings run" grep -qxF "6 recordings (binary runs): 6 succeeded, 0 failed, 0 skipped" <<<"$summary"
most=$(sort -n "$work/overlaps" | tail -n 1)
check "two runs at a time, no more (saw $most)" [ "$most" = 2 ]

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
