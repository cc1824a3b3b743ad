#!/usr/bin/env bash
# The batch example (examples/batch/run-many.sh) with the built tool, as it runs without podman:
# each recording folder gets its result in speaker order (tracks.txt's, else the names' order)
# and loses its tracks; each failure is named in the summary with its status and the tool's line,
# and the others still run; run again, a folder done is left as it is, and so is one whose run
# could not remove a track, its result kept; no more than two runs at a time. Names with line
# breaks, blanks and control bytes, a link planted where the script keeps its record, a rate or
# a number of runs at once that is not a whole number from 1 up, and podman without an image.
# Skipped (exit 77) without python3, except in CI (CI=true), where that fails.
#
#   batch_example_test.sh RUN_MANY TOOL [EMULATOR WORDS...]
set -euo pipefail
runmany=$(realpath "$1") tool=$(cd "$(dirname "$2")" && pwd)/${2##*/}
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

# One-second 8 kHz tracks of one constant sample: 2048 reads -24.0824 dBFS, 4096 -18.0618 and
# 8192 -12.0412.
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
lowest="[$(printf -- '-24.0824, %.0s' 1 2 3 4 5 6 7 8 9)-24.0824]"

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
# A folder whose name has a blank and ends in a line break, and a track name that holds one
# between the names of two others: three speakers, in the names' byte order.
words=$dir/$'two words\n'
mkdir "$words"
wav "$words/a.wav" 4096
wav "$words/"$'a.wav\nb.wav' 2048
wav "$words/b.wav" 8192
# A name that would colour the terminal, beside a damaged track.
red=$'\e[31mred'
mkdir "$dir/$red"
echo "just words" >"$dir/$red/a.wav"
# planted: whoever filled the folder put a link that leads nowhere where the script keeps its
# record; written through, it would make a file wherever the link leads.
mkdir "$dir/planted"
wav "$dir/planted/a.wav" 4096
ln -s "$work/planted-target" "$dir/planted/.run-many-tracks"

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
check "a line break in the names: three speakers in byte order" \
  [ "$(cat "$words/decibelarrayFULL.json")" = "{\"speaker1info\":$low,\"speaker2info\":$lowest,\"speaker3info\":$high}" ]
check "a line break in the names: the three tracks are removed" \
  gone "$words/a.wav" "$words/"$'a.wav\nb.wav' "$words/b.wav"
check "planted: the link is not written through" gone "$work/planted-target"
check "planted: the run is done" [ "$(result planted)" = "{\"speaker1info\":$low}" ]
check "planted: the link is gone" [ ! -L "$dir/planted/.run-many-tracks" ]
while IFS= read -r line; do
  check "summary: $line" grep -qxF -- "$line" <<<"$summary"
done <<'LINES'
listed: 0 (done)
sorted: 0 (done)
linked: 0 (done)
empty: skipped (nothing to analyse)
two words\n: 0 (done)
planted: 0 (done)
10 recordings (binary runs): 5 succeeded, 4 failed, 1 skipped
LINES
# The tool's line names the track in the recording's folder, not in the run's scratch home.
starts() { grep -qxF -- "$1" < <(cut -c "1-${#1}" <<<"$2"); }  # starts PREFIX TEXT: a line of TEXT begins with PREFIX
check "summary: damaged, 65 and the tool's line" starts \
  "damaged: 65 (a track that is not audio or is damaged): speaker-levels: error: track $dir/damaged/a.wav: " "$summary"
check "summary: missing, 66 and the tool's line" starts \
  "missing: 66 (a track or the working folder is missing): speaker-levels: error: track $dir/missing/gone.wav: " "$summary"
check "summary: dangling, 66 and the tool's line" starts \
  "dangling: 66 (a track or the working folder is missing): speaker-levels: error: track $dir/dangling/1.wav: " "$summary"
check "summary: a name's control byte escaped, as in the tool's line" starts \
  "\\x1b[31mred: 65 (a track that is not audio or is damaged): speaker-levels: error: track $dir/\\x1b[31mred/a.wav: " "$summary"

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
11 recordings (binary runs): 6 succeeded, 4 failed, 1 skipped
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
# speakers (listed) or the record run-many.sh wrote beside them (unlisted, whose last track's name
# holds a line break), or the record one name a line that earlier versions wrote (legacy); a
# folder where that record cannot be written (norecord) is not run.
stuck=$work/stuck
mkdir -p "$stuck"/{unlisted,listed,legacy} "$stuck/norecord/.run-many-tracks"
wav "$stuck/unlisted/a.wav" 4096
wav "$stuck/unlisted/"$'b\n.wav' 8192
wav "$stuck/listed/a.wav" 4096
wav "$stuck/listed/b.wav" 8192
printf 'b.wav\na.wav\n' >"$stuck/listed/tracks.txt"
wav "$stuck/norecord/a.wav" 4096
echo '{"speaker1info":[-20.0],"speaker2info":[-30.0]}' >"$stuck/legacy/decibelarrayFULL.json"
cp "$stuck/legacy/decibelarrayFULL.json" "$work/legacy.json"
wav "$stuck/legacy/b.wav" 8192
printf 'a.wav\nb.wav\n' >"$stuck/legacy/.run-many-tracks"
# The tool as run-many.sh runs it: --folder FOLDER SPEAKERS RATE TRACK...
cat >"$work/stand-in" <<STANDIN
#!/usr/bin/env bash
last="\$2/\${!#}" kept=\$(mktemp)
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
legacy: unfinished (left by an earlier run that wrote the result and did not finish removing the tracks): 1 of 2 tracks still there beside the complete result (remove them, and the folder counts as done)
4 recordings (binary runs): 0 succeeded, 4 failed, 0 skipped
LINES
check "stuck again: summary: norecord, and why" grep -qxF -- "norecord: unrecorded (the speakers' order cannot be kept for a later run): cannot write $stuck/norecord/.run-many-tracks: Is a directory" <<<"$summary"
check "stuck again: unlisted's result is kept" same "$work/unlisted.json" "$stuck/unlisted/decibelarrayFULL.json"
check "stuck again: listed's result is kept" same "$work/listed.json" "$stuck/listed/decibelarrayFULL.json"
check "stuck again: legacy's result is kept" same "$work/legacy.json" "$stuck/legacy/decibelarrayFULL.json"
check "stuck again: the tracks left are kept" \
  there "$stuck/unlisted/"$'b\n.wav' "$stuck/listed/a.wav" "$stuck/legacy/b.wav" "$stuck/norecord/a.wav"
# Once the tracks left are removed, the folders were done, and the records have served.
rm -f "$stuck/unlisted/"$'b\n.wav' "$stuck/listed/a.wav" "$stuck/legacy/b.wav"
summary=$("$runmany" --rate 10 --binary "$tool" "$stuck") || true
for name in unlisted listed legacy; do
  check "stuck, cleared: $name done earlier" grep -qx "$name: earlier .*" <<<"$summary"
done
check "stuck, cleared: the records are gone" gone "$stuck/unlisted/.run-many-tracks" "$stuck/legacy/.run-many-tracks"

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

# The summary shows each line as the tool shows a name in its own: a byte a terminal would take
# for a control, or part of one, escaped, and the rest as it is. A stand-in ends with 65 and the
# line held by the folder's only track. A table of lines, each raw and as shown: well-formed
# characters kept (a no-break space, U+2029 and U+206A among them); the controls, the C1 ones
# (U+009B is CSI), those that reorder the text (U+202A to U+202E, U+2066 to U+2069) and the bytes
# outside well-formed UTF-8 (stray, overlong, a surrogate, past U+10FFFF, cut short) escaped.
kept=$'caf\xc3\xa9 \xe2\x82\xac \xc2\xa0 \xe2\x80\xa9 \xe2\x81\xaa \xf0\x9f\x98\x80'
lines=(
  "$kept" "$kept"
  $'\x1b[2J a\tb\x7f\x01' '\x1b[2J a\tb\x7f\x01'
  $'\xc2\x9b31m \xc2\x80' '\xc2\x9b31m \xc2\x80'
  $'\xe2\x80\xaa \xe2\x80\xaeabc \xe2\x81\xa6 \xe2\x81\xa9' '\xe2\x80\xaa \xe2\x80\xaeabc \xe2\x81\xa6 \xe2\x81\xa9'
  $'\xff \x80 \xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf5' '\xff \x80 \xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf5'
  $'cut \xe2\x82' 'cut \xe2\x82'
)
mkdir -p "$work/lines"
for ((i = 0; i < ${#lines[@]}; i += 2)); do
  mkdir "$work/lines/$i" && printf '%s' "${lines[i]}" >"$work/lines/$i/line"
done
# shellcheck disable=SC2016  # the stand-in's own expansions
printf '#!/usr/bin/env bash\necho "stand-in: $(cat "$2/${!#}")" >&2\nexit 65\n' >"$work/liner"
chmod +x "$work/liner"
summary=$("$runmany" --binary "$work/liner" "$work/lines") || true
for ((i = 0; i < ${#lines[@]}; i += 2)); do
  check "shown: ${lines[i + 1]}" grep -qxF -- "$i: 65 (a track that is not audio or is damaged): stand-in: ${lines[i + 1]}" <<<"$summary"
done

# In a container: a stand-in podman that has one image and runs the tool as the image would, with
# the folder mounted where run-many.sh says (-v FOLDER:INSIDE, split at its colons as podman
# splits it, a third part taken for options), the tool's line naming it there. The summary names
# the recording folder instead, its & kept (bash 5.2 would put what was matched in its place,
# were the replacement not quoted). A folder named by a time of day has a colon in its path.
mkdir -p "$work/boxed/r&d" "$work/boxed/ok" "$work/boxed/10:30"
echo "just words" >"$work/boxed/r&d/a.wav"
wav "$work/boxed/ok/a.wav" 8192
wav "$work/boxed/10:30/a.wav" 4096
cat >"$work/boxed-podman" <<PODMAN
#!/usr/bin/env bash
case "\$1" in
  images) echo localhost/speaker-levels:test; exit ;;
  info) echo false; exit ;;
  run) shift ;;
  *) exit 125 ;;
esac
while [ \$# -gt 0 ] && [ "\$1" != localhost/speaker-levels:test ]; do
  if [ "\$1" = -v ]; then
    IFS=: read -r outside inside options <<<"\$2"
    [ -z "\$options" ] || { echo "Error: invalid option type \"\$options\"" >&2; exit 125; }
    shift
  fi
  shift
done
shift
args=()
for word; do if [ "\$word" = "\$inside" ]; then args+=("\$outside"); else args+=("\$word"); fi; done
status=0
err=\$("$tool" "\${args[@]}" 2>&1 >/dev/null) || status=\$?
[ -z "\$err" ] || printf '%s\\n' "\${err//"\$outside"/"\$inside"}" >&2
exit \$status
PODMAN
chmod +x "$work/boxed-podman"
summary=$(PODMAN=$work/boxed-podman "$runmany" "$work/boxed") || true
check "container: the summary" grep -qxF "3 recordings (container runs): 2 succeeded, 1 failed, 0 skipped" <<<"$summary"
check "container: the tool's line names the recording folder, & and all" grep -qF \
  "r&d: 65 (a track that is not audio or is damaged): speaker-levels: error: track $work/boxed/r&d/a.wav: " <<<"$summary"
check "container: the result" [ "$(cat "$work/boxed/ok/decibelarrayFULL.json")" = "{\"speaker1info\":$high}" ]
check "container: a colon in the folder's path" [ "$(cat "$work/boxed/10:30/decibelarrayFULL.json")" = "{\"speaker1info\":$low}" ]

# A rate or a number of runs at once that is not a whole number from 1 up: refused with 2 before
# anything is touched (the tool itself takes a rate of 0, and removes every track). 007 is 7.
mkdir -p "$work/refused/one"
wav "$work/refused/one/a.wav" 4096
for option in "--rate 0" "--rate 00" "--rate -1" "--rate 1.5" "--rate ''" "--rate 1e3" "--rate +3" \
  "--rate x" "--jobs 0" "--jobs 00" "--jobs -2" "--jobs 2x"; do
  eval "words=($option)"
  status=0
  "$runmany" "${words[@]}" --binary "$tool" "$work/refused" >/dev/null 2>"$work/refused.err" || status=$?
  check "$option: refused with 2" [ "$status" = 2 ]
  check "$option: says why" grep -qxF -- "run-many.sh: ${words[0]} needs a whole number from 1 up" "$work/refused.err"
  check "$option: nothing touched" \
    [ "$(cd "$work/refused/one" && find . | LC_ALL=C sort | paste -sd ' ' -)" = ". ./a.wav" ]
done
check "--rate 007 --jobs 01: a rate of 7, one run at a time" \
  grep -qxF "one: 0 (done)" < <("$runmany" --rate 007 --jobs 01 --binary "$tool" "$work/refused")
check "--rate 007: 7 windows a second" \
  [ "$(cat "$work/refused/one/decibelarrayFULL.json")" = "{\"speaker1info\":[$(printf -- '-18.0618, %.0s' 1 2 3 4 5 6)-18.0618]}" ]

# DIR as a user may spell it, relative to where the script runs: a folder named as cd's options
# (-L alone would be the home folder, - the last folder), and a plain name with CDPATH exported
# (cd would look there first, and print what it found). Each holds one recording, which is run;
# the home folder, the last folder and CDPATH's folder hold one each, which are left alone.
spelled=$work/spelled
for name in -L - plain home last cdpath/plain; do
  mkdir -p "$spelled/$name/one"
  wav "$spelled/$name/one/a.wav" 4096
done
for name in -L - plain; do
  summary=$(cd "$spelled" && HOME=$spelled/home OLDPWD=$spelled/last CDPATH="$spelled/cdpath:." \
    "$runmany" --binary "$tool" -- "$name" 2>&1) || true
  check "DIR $name: its recording is run" \
    [ "$(cat "$spelled/$name/one/decibelarrayFULL.json" 2>/dev/null)" = "{\"speaker1info\":$low}" ]
  check "DIR $name: the summary" grep -qxF "1 recording (binary run): 1 succeeded, 0 failed, 0 skipped" <<<"$summary"
done
check "DIR: the home folder, the last one and CDPATH's are left alone" \
  there "$spelled/home/one/a.wav" "$spelled/last/one/a.wav" "$spelled/cdpath/plain/one/a.wav"

# podman without an image of the tool: the tool on PATH runs instead, and the script says so; with
# neither, it says what to name. A stand-in podman that has no images.
mkdir -p "$work/lone/one" "$work/path" "$work/bare-path"
wav "$work/lone/one/a.wav" 4096
# shellcheck disable=SC2016  # the stand-in's own expansion
printf '#!/bin/sh\n[ "$1" != images ]\n' >"$work/podman"
chmod +x "$work/podman"
ln -s "$tool" "$work/path/speaker-levels"
status=0
summary=$(PODMAN=$work/podman PATH="$work/path:$PATH" "$runmany" "$work/lone" 2>"$work/lone.err") || status=$?
check "no image: the tool on PATH runs" [ "$status" = 0 ]
check "no image: the result" [ "$(cat "$work/lone/one/decibelarrayFULL.json")" = "{\"speaker1info\":$low}" ]
check "no image: it says so" grep -qxF \
  "run-many.sh: podman has no image named speaker-levels; running the tool on PATH, $work/path/speaker-levels" "$work/lone.err"
check "no image: the summary, of one recording" grep -qxF "1 recording (binary run): 1 succeeded, 0 failed, 0 skipped" <<<"$summary"
# Neither: only the commands the script needs before it stops.
for command in bash grep head; do ln -s "$(command -v "$command")" "$work/bare-path/$command"; done
wav "$work/lone/one/a.wav" 4096
status=0
PODMAN=$work/podman PATH="$work/bare-path" "$runmany" "$work/lone" >/dev/null 2>"$work/lone.err" || status=$?
check "no image, no tool: status 2" [ "$status" = 2 ]
check "no image, no tool: it names --image and --binary" grep -q -- '--image IMAGE.*--binary TOOL' "$work/lone.err"
check "no image, no tool: the track is kept" there "$work/lone/one/a.wav"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
