#!/usr/bin/env bash
# The Slurm example (examples/slurm/run-array.sh) on a real Slurm: a one-node cluster on
# 127.0.0.1 started here by examples/slurm/local-cluster.sh, with no RequeueExit, as a user's
# cluster is. Fourteen recordings: a WAV and MP3 pair in tracks.txt's order, a FLAC, a damaged
# track (65), a missing one (66), a folder with only its earlier result, an empty folder, one
# whose first try meets a real read error (EIO injected by strace into the tool's reads of its
# track) and whose second succeeds, two links beside an old result, a link that leads nowhere
# beside one (66), a folder left half removed by an earlier version of the batch example (its
# result, a track and the record of the speakers' order, one name a line), one where that record
# cannot be written, a folder whose name has a blank and ends in a line break with a track whose
# name holds one, a name that would colour the terminal beside a damaged track, and a name that
# runs a command if anything evaluates it, with a link planted where the record goes. It checks
# that:
# - each result is byte for byte the bare binary's on a copy of the same tracks;
# - each recording's status and tries are right, and the summary says so; the cluster's own record
#   of every try (jobcomp) has the same exit statuses;
# - the failed folders keep their tracks, the earlier and the unfinished results are left as they
#   were, links are removed and what they lead to kept, the record of the speakers' order stays
#   only in a folder left half removed, nothing is written through the planted link, and the
#   state folder is gone afterwards;
# - a rate that is not a whole number from 1 up is refused before anything is touched.
# With --binary (the ordinary suite) it also runs one folder per exit status of
# src/common/failure.hpp through a stand-in tool that ends with that status: 70 and 74 are tried
# three times, every other status once, and a status without a rule here fails the test; two
# folders whose first try writes the result and cannot remove the last track (74), with and
# without tracks.txt, are left unfinished by their second; arrays are capped at four tasks, so
# that one try is several arrays, the first try's exactly six; each task asks for the memory
# SBATCH_MEM_PER_NODE gives. With --image the same recordings
# run through the OCI image and `srun --container` (runc, the bundle made by umoci), the read
# error injected by strace around runc.
#
#   slurm_array_test.sh RUN_ARRAY FAILURE_HPP TOOL [--image OCI-ARCHIVE]
#
# TOOL is the bare binary (the static one of the image's archive, with --image). Needs root, to
# run the daemons; installs slurm-wlm, munge and strace (and runc, umoci, skopeo for --image)
# where they are missing. Skipped (exit 77) where it cannot start Slurm, except in CI (CI=true),
# where that fails.
set -euo pipefail
runarray=$(realpath "$1") failures=$(realpath "$2") tool=$(realpath "$3")
shift 3
archive=''
if [ "${1:-}" = --image ]; then archive=$(realpath "$2"); fi
here=$(cd "$(dirname "$0")" && pwd)
log() { printf '[slurm-test] %s\n' "$*" >&2; }
skip() {
  echo "skipped: $*"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}
[ "$(id -u)" = 0 ] || skip "the cluster's daemons need root"
packages=(slurm-wlm munge strace python3)
[ -z "$archive" ] || packages+=(runc umoci skopeo)
# shellcheck source=scripts/apt-install.sh
. "$here/../scripts/apt-install.sh"
aptinstall "${packages[@]}" || skip "cannot install ${packages[*]}"
command -v ffmpeg >/dev/null 2>&1 || skip "ffmpeg, which makes the tracks, is missing"

work=$(mktemp -d)
cluster=$here/../examples/slurm/local-cluster.sh
trap '"$cluster" stop "$work/slurm"; rm -rf "$work"' EXIT

# The read error: strace fails the second read of the named track with EIO (a track as the
# process that reads it names it: in a container, its path there). It is put around the first try
# of the recording named flaky only: the first to make the marker folder.
inject() {  # inject TRACK_PATH COMMAND...
  # LeakSanitizer cannot work under ptrace: in the sanitizers' build it would end the traced run
  # with its own status instead of the tool's.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
    exec strace -f -qq -o /dev/null -P "$1" -e trace=read -e inject=read:error=EIO:when=2 "${@:2}"
}

if [ -n "$archive" ]; then
  # The cluster's runtime: runc, through a wrapper that puts strace around it (and so around the
  # tool it starts) for the flaky recording, whose track the step's command line names.
  cat >"$work/runtime" <<RUNTIME
#!/usr/bin/env bash
set -euo pipefail
$(declare -f inject)
bundle=\$1 id=\$2
runc=(runc --root "$work/runc" run --bundle "\$bundle" "\$id")
if grep -q '"flaky.wav"' "\$bundle/config.json" && mkdir "$work/flaky-tried" 2>/dev/null; then
  inject /recordings/flaky/flaky.wav "\${runc[@]}"
fi
exec "\${runc[@]}"
RUNTIME
  chmod +x "$work/runtime"
  mkdir -p "$work/slurm"
  cat >"$work/slurm/oci.conf" <<OCI
RunTimeQuery="runc --root $work/runc state %n.%u.%j.%s.%t"
RunTimeKill="runc --root $work/runc kill -a %n.%u.%j.%s.%t"
RunTimeDelete="runc --root $work/runc delete --force %n.%u.%j.%s.%t"
RunTimeRun="$work/runtime %b %n.%u.%j.%s.%t"
OCI
else
  # The tool as the tasks see it (--folder FOLDER SPEAKERS RATE TRACK...): the bare binary, the
  # read error on the flaky recording's first try, a stand-in that ends with status N for a track
  # named exit-N, one that kills its task for a track named killed, and one that runs the tool and
  # puts the last track back on the first try of a folder whose first track is named stuck-*,
  # ending as the tool does when it cannot remove a track for a disk error: 74, the result
  # written and the tracks before that one gone. Each notes the memory its task was given.
  cat >"$work/tool" <<TOOL
#!/usr/bin/env bash
set -euo pipefail
$(declare -f inject)
echo "\${SLURM_MEM_PER_NODE:-none}" >>"$work/memory"
case "\$5" in
  # The task itself ends (as one killed for its time or memory would), before the tool.
  killed) kill -9 "\$PPID"; exit 0 ;;
  exit-*) echo "stand-in: ends with \${5#exit-}" >&2; exit "\${5#exit-}" ;;
  stuck-*)
    folder=\$2
    if mkdir "$work/stuck-tried-\${folder##*/}" 2>/dev/null; then
      last="\$folder/\${!#}" kept=\$(mktemp)
      cp "\$last" "\$kept"
      "$tool" "\$@" || exit
      mv "\$kept" "\$last"
      echo "speaker-levels: error: cannot remove track: \$last: Input/output error" >&2
      exit 74
    fi ;;
esac
if [ "\$5" = flaky.wav ] && mkdir "$work/flaky-tried" 2>/dev/null; then
  inject "$work/recordings/flaky/flaky.wav" "$tool" "\$@"
fi
exec "$tool" "\$@"
TOOL
  chmod +x "$work/tool"
fi
# Arrays of at most four tasks here, so that the recordings of --binary go in several arrays of
# one try, as more than 1000 do on a cluster of Slurm's defaults.
"$cluster" start "$work/slurm" MaxArraySize=5 >"$work/cluster.out" || skip "cannot start Slurm here"
export SLURM_CONF=$work/slurm/slurm.conf

passes=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failed=$((failed + 1)); fi
}
there() { local f; for f; do [ -e "$f" ] || return 1; done; }
gone() { local f; for f; do [ ! -e "$f" ] || return 1; done; }

# Where start writes as root, a folder someone else could have made beforehand (/tmp/cluster,
# say): one another user owns, or anyone may write, with links planted where start writes, and a
# link to a folder of root's that holds a slurm.conf of its own (/etc, say). Each is refused
# before anything is written or started.
mkdir -p "$work/theirs" "$work/open" "$work/root-owned"
echo precious | tee "$work/planted-conf" >"$work/root-owned/slurm.conf"
ln -s "$work/planted-pids" "$work/theirs/pids"
ln -s "$work/planted-conf" "$work/theirs/slurm.conf"
ln -s "$work/planted-pids" "$work/open/pids"
chown -R 65534 "$work/theirs"
chmod 0777 "$work/open"
ln -s "$work/root-owned" "$work/linked"
for folder in "$work/theirs" "$work/open" "$work/linked/"; do
  status=0
  "$cluster" start "$folder" >/dev/null 2>"$work/refused.err" || status=$?
  "$cluster" stop "$folder" 2>/dev/null || true
  check "local-cluster.sh start $folder: refused" [ "$status" = 1 ]
  check "local-cluster.sh start $folder: says why" grep -qF "must be root's alone" "$work/refused.err"
done
untouched() {
  [ ! -e "$work/planted-pids" ] && [ "$(cat "$work/planted-conf" "$work/root-owned/slurm.conf")" = $'precious\nprecious' ] &&
    [ "$(ls "$work/root-owned")" = slurm.conf ]
}
check "local-cluster.sh: nothing written through the links, nothing made in root's folder" untouched

# ---- the recordings ----------------------------------------------------------------------------
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
tone() {  # tone PATH FREQUENCY SECONDS [ENCODER OPTIONS...]
  ff -f lavfi -i "sine=frequency=$2:duration=$3:sample_rate=44100" "${@:4}" "$1"
}
dir=$work/recordings
mkdir -p "$dir"/{pair,flac,damaged,missing,earlier,empty,flaky} "$work/tracks"
tone "$work/tracks/speaker1.wav" 440 3
tone "$work/tracks/speaker2.mp3" 1000 2 -c:a libmp3lame -b:a 96k
tone "$work/tracks/one.flac" 300 4 -c:a flac
# pair: tracks.txt puts the MP3 first, against the names' order.
cp "$work/tracks/speaker1.wav" "$work/tracks/speaker2.mp3" "$dir/pair/"
printf 'speaker2.mp3\nspeaker1.wav\n' >"$dir/pair/tracks.txt"
cp "$work/tracks/one.flac" "$dir/flac/"
echo "just words" >"$dir/damaged/a.wav"
cp "$work/tracks/speaker1.wav" "$dir/damaged/b.wav"
cp "$work/tracks/speaker1.wav" "$dir/missing/here.wav"
printf 'here.wav\ngone.wav\n' >"$dir/missing/tracks.txt"
echo '{"speaker1info":[-20.0]}' >"$dir/earlier/decibelarrayFULL.json"
cp "$dir/earlier/decibelarrayFULL.json" "$work/earlier.json"
cp "$work/tracks/speaker1.wav" "$dir/flaky/flaky.wav"
cp "$work/tracks/speaker2.mp3" "$dir/flaky/"
cp "$work/tracks/speaker1.wav" "$work/tracks/flaky.wav"
# linked: an old result beside two links to tracks in a folder of its own, relative so that they
# lead there in the container too: the tracks are analysed, the links removed and what they lead
# to kept. dangling: an old result beside a link that leads nowhere, a track that is there (the
# tool names it missing), not one an earlier run removed.
mkdir -p "$dir"/{linked/kept,dangling}
cp "$work/tracks/one.flac" "$work/tracks/speaker1.wav" "$dir/linked/kept/"
ln -s kept/one.flac "$dir/linked/1.flac"
ln -s kept/speaker1.wav "$dir/linked/2.wav"
ln -s none.wav "$dir/dangling/1.wav"
echo '{}' | tee "$dir/linked/decibelarrayFULL.json" >"$dir/dangling/decibelarrayFULL.json"
# left: as a run of the batch example leaves a folder whose second track it could not remove
# (77): the complete result, that track and the record of the speakers' order, which the Slurm
# example shares. norecord: that record cannot be written (a folder has its name), so no run.
mkdir -p "$dir"/{left,norecord/.run-many-tracks}
echo '{"speaker1info":[-20.0],"speaker2info":[-30.0]}' >"$dir/left/decibelarrayFULL.json"
cp "$dir/left/decibelarrayFULL.json" "$work/left.json"
cp "$work/tracks/one.flac" "$dir/left/b.flac"
printf 'a.wav\nb.flac\n' >"$dir/left/.run-many-tracks"
cp "$work/tracks/one.flac" "$dir/norecord/"
# words: a blank, and a line break at the end, in the folder's name; three tracks in byte order,
# the second's name holding a line break.
words=$'two words\n'
tone "$work/tracks/b.wav" 700 1
cp "$work/tracks/speaker1.wav" "$work/tracks/a.wav"
cp "$work/tracks/one.flac" "$work/tracks/"$'a.wav\nb.wav'
mkdir "$dir/$words"
cp "$work/tracks/a.wav" "$work/tracks/"$'a.wav\nb.wav' "$work/tracks/b.wav" "$dir/$words/"
red=$'\e[31mred'
mkdir "$dir/$red"
echo "just words" >"$dir/$red/a.wav"
# A name that runs a command where anything evaluates it, and a link that leads nowhere where the
# record goes: written through, it would make a file wherever the link leads.
# shellcheck disable=SC2016  # the name itself, never run
dollar='-$(touch pwned)'
mkdir "$dir/$dollar"
cp "$work/tracks/one.flac" "$dir/$dollar/"
ln -s "$work/planted-target" "$dir/$dollar/.run-many-tracks"

# The bare binary's results, each on its own copy of the tracks.
bare() {  # bare NAME TRACK...: the bare binary's result in $work/bare/NAME.json
  local folder="$work/bare/$1" track
  mkdir -p "$folder"
  for track in "${@:2}"; do cp "$work/tracks/$track" "$folder/"; done
  "$tool" --folder "$folder" $(($# - 1)) 10 "${@:2}" >/dev/null
  mv "$folder/decibelarrayFULL.json" "$work/bare/$1.json"
}
bare pair speaker2.mp3 speaker1.wav
bare flac one.flac
bare flaky flaky.wav speaker2.mp3
bare linked one.flac speaker1.wav
bare words a.wav $'a.wav\nb.wav' b.wav
bare dollar one.flac

unfinished="unfinished (left by an earlier run that wrote the result and did not finish removing the tracks): 1 of 2 tracks still there beside the complete result (remove them, and the folder counts as done)"
# Each row: a folder, the summary's line for it (= the whole line, ^ how it starts, $ how it
# ends), and the exit statuses of its tries as the cluster records them.
expected=(
  "pair|=pair: 0 (done)|0"
  "flac|=flac: 0 (done)|0"
  "damaged|^damaged: 65 (a track that is not audio or is damaged): speaker-levels: error: track $dir/damaged/a.wav: |65"
  "missing|^missing: 66 (a track or the working folder is missing): speaker-levels: error: track $dir/missing/gone.wav: |66"
  "earlier|=earlier: earlier (done by an earlier run: the folder holds its result)|0"
  "empty|=empty: skipped (nothing to analyse)|0"
  "flaky|=flaky: 0 (done), after 2 tries: 74 0|74 0"
  "linked|=linked: 0 (done)|0"
  "dangling|^dangling: 66 (a track or the working folder is missing): speaker-levels: error: track $dir/dangling/1.wav: |66"
  "left|=left: $unfinished|1"
  "norecord|=norecord: unrecorded (the speakers' order cannot be kept for a later run): cannot write $dir/norecord/.run-many-tracks: Is a directory|1"
  "two words\\n|=two words\\n: 0 (done)|0"
  "\\x1b[31mred|^\\x1b[31mred: 65 (a track that is not audio or is damaged): speaker-levels: error: track $dir/\\x1b[31mred/a.wav: |65"
  "$dollar|=$dollar: 0 (done)|0"
)
if [ -n "$archive" ]; then
  # The image's user writes the results and removes the tracks.
  chown -R 65532:65532 "$dir"
  form=(--image "$archive")
  recordings=14 succeeded=7 failures=6 tries=15
else
  # One stand-in folder per exit status the tool has: 70 and 74 may pass, so they are tried
  # three times; the others are the recording's own and tried once. A status of failure.hpp
  # that this table lacks fails the test, until its rule is decided here and in run-array.sh.
  declare -A rule=([64]=1 [65]=1 [66]=1 [70]=3 [73]=1 [74]=3 [77]=1)
  statuses=$(sed -n 's/^ *[a-z]* = \([0-9]*\),.*/\1/p' "$failures" | sort -n | tr '\n' ' ')
  check "failure.hpp's statuses are those with a rule here (${statuses})" \
    [ "$statuses" = "$(printf '%s\n' "${!rule[@]}" | sort -n | tr '\n' ' ')" ]
  for status in $statuses; do
    mkdir "$dir/exit-$status"
    : >"$dir/exit-$status/exit-$status"
    times=${rule[$status]:-1}
    codes=$(for ((n = 0; n < times; n++)); do printf '%s ' "$status"; done)
    codes=${codes% }
    if [ "$times" -gt 1 ]; then
      expected+=("exit-$status|\$, after $times tries: $codes: stand-in: ends with $status|$codes")
    else
      expected+=("exit-$status|\$): stand-in: ends with $status|$status")
    fi
  done
  # A task killed before the tool ended: the summary has Slurm's record of it, and it is failed.
  mkdir "$dir/killed"
  : >"$dir/killed/killed"
  expected+=("killed|=killed: unknown (the task ended before the tool did): Slurm records FAILED 0:9|0")
  # stuck (no tracks.txt: the record it wrote keeps its order) and stuck-listed (tracks.txt's
  # order, against the names'): the first try leaves the second track, the second try the folder.
  mkdir "$dir"/{stuck,stuck-listed}
  cp "$work/tracks/speaker1.wav" "$dir/stuck/stuck-1.wav"
  cp "$work/tracks/speaker2.mp3" "$dir/stuck/stuck-2.mp3"
  cp "$dir/stuck/"* "$dir/stuck-listed/"
  printf 'stuck-2.mp3\nstuck-1.wav\n' >"$dir/stuck-listed/tracks.txt"
  bare stuck speaker1.wav speaker2.mp3
  cp "$work/bare/pair.json" "$work/bare/stuck-listed.json"
  expected+=("stuck|=stuck: ${unfinished/)/), after 2 tries: 74 unfinished}|74 1"
    "stuck-listed|=stuck-listed: ${unfinished/)/), after 2 tries: 74 unfinished}|74 1")
  form=(--binary "$work/tool")
  recordings=24 succeeded=7 failures=16 tries=$((15 + 2 * 3 + 5 + 1 + 2 * 2))
  # The first try is six arrays of four: none is left empty at the end.
  check "the first try fills its arrays exactly (${recordings} recordings)" [ $((recordings % 4)) = 0 ]
fi

# A rate that is not a whole number from 1 up: nothing is submitted, nothing touched.
find "$dir" | LC_ALL=C sort >"$work/before"
for rate in 0 00 -1 1.5 x ''; do
  status=0
  (cd "$work" && "$runarray" --rate "$rate" "${form[@]}" "$dir") >/dev/null 2>"$work/rate.err" || status=$?
  check "--rate '$rate': refused with 2" [ "$status" = 2 ]
  check "--rate '$rate': says why" grep -qxF "run-array.sh: --rate needs a whole number from 1 up" "$work/rate.err"
done
check "the refused rates touched nothing" cmp -s "$work/before" <(find "$dir" | LC_ALL=C sort)

status=0
summary=$(cd "$work" && SBATCH_MEM_PER_NODE=200M "$runarray" --rate 10 "${form[@]}" "$dir") || status=$?
echo "$summary"
check "exit status 1, as recordings failed" [ "$status" = 1 ]
check "the totals" grep -qxF \
  "$recordings recordings (${form[0]#--} tasks): $succeeded succeeded, $failures failed, 1 skipped; $tries tries" <<<"$summary"
recorded=()
for row in "${expected[@]}"; do
  IFS='|' read -r name line codes <<<"$row"
  got=$(start="$name: " awk 'index($0, ENVIRON["start"]) == 1' <<<"$summary")
  want=${line:1}
  case "$line" in
    =*) check "summary: $want" [ "$got" = "$want" ] ;;
    ^*) check "summary: $want..." [ "${got:0:${#want}}" = "$want" ] ;;
    \$*) check "summary: $name: ...$want" [ "${got: -${#want}}" = "$want" ] ;;
  esac
  read -r -a codes <<<"$codes"
  recorded+=("${codes[@]}")
done
check "the task's statuses and the cluster's record agree in the summary" [ "$(grep -c "(but Slurm records" <<<"$summary")" = 0 ]
# The cluster's own record of every try: one line per array task that ended.
check "the cluster records every try with its status (${recorded[*]})" [ \
  "$(sed -n 's/.* ArrayTaskId=[0-9]* .*ExitCode=\([0-9]*\):.*/\1/p' "$work/slurm/jobcomp.txt" | sort -n | tr '\n' ' ')" = \
  "$(printf '%s\n' "${recorded[@]}" | sort -n | tr '\n' ' ')" ]

results=(pair flac flaky linked)
cp "$work/bare/words.json" "$work/bare/$words.json"
cp "$work/bare/dollar.json" "$work/bare/$dollar.json"
results+=("$words" "$dollar")
[ -n "$archive" ] || results+=(stuck stuck-listed)
for name in "${results[@]}"; do
  check "$(printf %q "$name"): the result is the bare binary's, byte for byte" cmp "$work/bare/$name.json" "$dir/$name/decibelarrayFULL.json"
done
check "the tracks of the recordings done are removed" \
  gone "$dir/pair/speaker1.wav" "$dir/pair/speaker2.mp3" "$dir/flac/one.flac" "$dir/flaky/flaky.wav" "$dir/flaky/speaker2.mp3"
check "the failed folders keep their tracks" \
  there "$dir/damaged/a.wav" "$dir/damaged/b.wav" "$dir/missing/here.wav"
check "the failed folders have no result" gone "$dir/damaged/decibelarrayFULL.json" "$dir/missing/decibelarrayFULL.json"
check "the earlier result is left as it was" cmp "$work/earlier.json" "$dir/earlier/decibelarrayFULL.json"
check "linked: the links are removed" gone "$dir/linked/1.flac" "$dir/linked/2.wav"
check "linked: what they lead to is kept" there "$dir/linked/kept/one.flac" "$dir/linked/kept/speaker1.wav"
check "left: the result is left as it was" cmp "$work/left.json" "$dir/left/decibelarrayFULL.json"
check "left: the track and the record are left" there "$dir/left/b.flac" "$dir/left/.run-many-tracks"
check "norecord: not run" there "$dir/norecord/one.flac"
check "no record of the speakers' order where a run removed all tracks or none" \
  gone "$dir"/{flac,flaky,damaged,linked,dangling}/.run-many-tracks
if [ -z "$archive" ]; then
  check "stuck: the track left is kept, and the record with it where there is no tracks.txt" \
    there "$dir/stuck/stuck-2.mp3" "$dir/stuck/.run-many-tracks" "$dir/stuck-listed/stuck-1.wav"
  check "stuck-listed: no record beside tracks.txt" gone "$dir/stuck-listed/.run-many-tracks"
fi
check "words: the tracks are removed, the one whose name holds a line break among them" \
  gone "$dir/$words/a.wav" "$dir/$words/"$'a.wav\nb.wav' "$dir/$words/b.wav"
check "the name with a command in it ran none" gone "$work/pwned" "$dir/pwned"
check "the planted link is not written through" gone "$work/planted-target"
if [ -z "$archive" ]; then
  check "each task had SBATCH_MEM_PER_NODE's memory: $(sort -u "$work/memory" | paste -sd ' ' -)" \
    [ "$(sort -u "$work/memory")" = 200 ]
fi
check "the state folder is removed" [ -z "$(find "$dir" -maxdepth 1 -name '.run-array.*')" ]

# One recording, one try: the totals say so in the singular.
if [ -z "$archive" ]; then
  mkdir -p "$work/one/only"
  cp "$work/tracks/one.flac" "$work/one/only/"
  summary=$(cd "$work" && "$runarray" "${form[@]}" "$work/one") || true
  check "one recording: the totals" \
    grep -qxF "1 recording (binary task): 1 succeeded, 0 failed, 0 skipped; 1 try" <<<"$summary"
fi

# The script and DIR as a user may spell them, relative to where it runs: a folder named as cd's
# options (-L alone would be the home folder, - the last folder) or a plain name, with CDPATH
# exported (cd would look there first, and print what it found; its slurm/ has no task.sh). Each
# holds one recording, which is run; the home folder, the last one and CDPATH's hold one each,
# which are left alone.
if [ -z "$archive" ]; then
  spelled=$work/spelled
  for name in -L - plain home last cdpath/plain; do
    mkdir -p "$spelled/$name/only"
    cp "$work/tracks/one.flac" "$spelled/$name/only/"
  done
  mkdir -p "$spelled/slurm" "$spelled/cdpath/slurm"
  cp "$runarray" "$(dirname "$runarray")/task.sh" "$spelled/slurm/"
  for name in -L - plain; do
    summary=$(cd "$spelled" && HOME=$spelled/home OLDPWD=$spelled/last CDPATH="$spelled/cdpath:." \
      slurm/run-array.sh "${form[@]}" -- "$name" 2>&1) || true
    check "DIR $name: its recording is run" cmp -s "$work/bare/flac.json" "$spelled/$name/only/decibelarrayFULL.json"
    check "DIR $name: the totals" grep -qxF "1 recording (binary task): 1 succeeded, 0 failed, 0 skipped; 1 try" <<<"$summary"
  done
  check "DIR: the home folder, the last one and CDPATH's are left alone" \
    there "$spelled/home/only/one.flac" "$spelled/last/only/one.flac" "$spelled/cdpath/plain/only/one.flac"
fi

# A cluster whose MaxArraySize is 1, where an array has index 0 alone: one array of one task per
# recording. Stand-ins for scontrol, which gives that size, and sbatch, which notes each
# submission and ends the script once there are far more than the recordings.
if [ -z "$archive" ]; then
  mkdir -p "$work/capped/bin" "$work/capped/recordings"/{a,b}
  cp "$work/tracks/one.flac" "$work/capped/recordings/a/"
  cp "$work/tracks/one.flac" "$work/capped/recordings/b/"
  # shellcheck disable=SC2016  # the stand-in's own expansions
  printf '#!/bin/sh\n[ "$1 $2" != "show config" ] || echo "MaxArraySize            = 1"\n' >"$work/capped/bin/scontrol"
  cat >"$work/capped/bin/sbatch" <<SBATCH
#!/bin/sh
for word; do case "\$word" in --array=*) echo "\$word" >>"$work/capped/arrays" ;; esac; done
[ "\$(wc -l <"$work/capped/arrays")" -lt 10 ] || kill "\$PPID"
echo 1
SBATCH
  chmod +x "$work/capped/bin/"*
  PATH="$work/capped/bin:$PATH" "$runarray" "${form[@]}" "$work/capped/recordings" >/dev/null 2>&1 || true
  check "MaxArraySize 1: one array of index 0 per recording ($(paste -sd ' ' - <"$work/capped/arrays"))" \
    [ "$(paste -sd ' ' - <"$work/capped/arrays")" = "--array=0-0 --array=0-0" ]
fi

# stop with a job still running: the job ends with the cluster, its step (slurmstepd, which
# outlives slurmd and a kill) and what it runs among them. A step of this cluster's has its
# SLURM_CONF, which slurmd passes on.
# The job's script runs from Slurm's spool; what it runs is named here.
printf '#!/bin/sh\nsleep 300\n' >"$work/waiting"
printf '#!/bin/sh\nexec %q\n' "$work/waiting" >"$work/long-job"
chmod +x "$work/waiting" "$work/long-job"
sbatch --quiet --output=/dev/null "$work/long-job"
for ((n = 0; n < 60; n++)); do [ -z "$(pgrep -f -- "$work/waiting")" ] || break; sleep 0.5; done
ours() {  # the processes of this cluster's jobs: what the job runs, and every slurmstepd of the cluster's
  local pid
  pgrep -f -- "$work/waiting" || true
  for pid in $(pgrep -x slurmstepd); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "SLURM_CONF=$SLURM_CONF"; then echo "$pid"; fi
  done
}
check "stop: a job running before ($(ours | paste -sd ' ' -))" [ -n "$(ours)" ]
"$cluster" stop "$work/slurm"
check "stop: no process of the job's is left ($(ours | paste -sd ' ' -))" [ -z "$(ours)" ]

echo "$passes passed, $failed failed"
[ "$failed" -eq 0 ]
