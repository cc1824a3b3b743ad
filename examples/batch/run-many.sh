#!/usr/bin/env bash
# Analyses many recordings on one machine: one run of speaker-levels per recording folder, two at
# a time, then a summary of how each ended.
#
#   examples/batch/run-many.sh [--rate N] [--jobs J] [--image IMAGE | --binary TOOL] DIR
#
# Every folder directly inside DIR is one recording and serves as that run's working folder: it
# holds the recording's tracks, one per speaker, and receives its decibelarrayFULL.json; the run
# removes the tracks it analysed, as the tool always does. The speakers' order is the one listed
# in the folder's tracks.txt (one name a line) when it has one, else the tracks' names in byte
# order (a symbolic link is a track too: the tool removes the link, never what it leads to; in a
# container it must lead inside the folder). --rate is the windows per second (default 10),
# --jobs how many run at once (default 2).
#
# With podman each run is a container of the image (IMAGE, default the newest image named
# speaker-levels), the recording folder mounted where the image's tool finds its working folder
# and the run made as the folder's owner, so the result belongs to whoever owns the tracks.
# Without podman, or with --binary, each run is the tool itself (TOOL, default speaker-levels on
# PATH) with a scratch home whose working folder leads to the recording folder.
#
# PODMAN replaces the podman command (words, such as global options: --root, --runtime) and
# PODMAN_RUN_OPTIONS adds options to each `podman run` (words), for a machine that needs them.
#
# A folder that holds its decibelarrayFULL.json and none of its tracks was done by an earlier run
# (a second run over the same folders): it counts as done and is left as it is. One that holds its
# result and only some of its tracks was left by an earlier run that wrote the result and could
# not remove a track (the tool stops there with 77, the tracks before it gone): its result is
# complete and would be lost to a run of the tracks left, so it is not run but counted as failed
# (unfinished, with how many tracks are left) and left as it is; remove the tracks left and it
# counts as done. So that a later run knows the speakers of a folder without tracks.txt, its run
# writes their order beside them first, in the hidden file .run-many-tracks (one name a line), and
# removes it again unless the run left the folder so (rather than a tracks.txt, which would stay
# and pass over new tracks of other names); a folder where it cannot be written fails without a
# run. A folder with a tracks.txt gets no such file.
#
# Prints one line per recording (its name, exit status and what that status means, and the
# tool's error line when it failed), then the totals. Exits 0 when every recording succeeded,
# 1 when any failed, 2 on a wrong command line. Needs bash 4.3 or later (mapfile, wait -n): on a
# Mac, Homebrew's bash rather than the system's 3.2.
set -euo pipefail

usage() {
  echo "usage: run-many.sh [--rate N] [--jobs J] [--image IMAGE | --binary TOOL] DIR" >&2
  exit 2
}

rate=10 jobs=2 image='' binary='' mode=''
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --image) [ $# -ge 2 ] || usage; image=$2; mode=container; shift 2 ;;
    --binary) [ $# -ge 2 ] || usage; binary=$2; mode=binary; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "run-many.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
dir=$1
[ -d "$dir" ] || { echo "run-many.sh: $dir is not a folder" >&2; exit 2; }
case "$jobs" in '' | *[!0-9]* | 0) echo "run-many.sh: --jobs needs a whole number above 0" >&2; exit 2 ;; esac
dir=$(cd "$dir" && pwd)

read -r -a podman <<<"${PODMAN:-podman}"
read -r -a run_options <<<"${PODMAN_RUN_OPTIONS:-}"
if [ -z "$mode" ]; then
  if command -v "${podman[0]}" >/dev/null 2>&1; then mode=container; else mode=binary; fi
fi
if [ "$mode" = container ]; then
  if [ -z "$image" ]; then
    image=$("${podman[@]}" images --sort created --format '{{.Repository}}:{{.Tag}}' 2>/dev/null |
      grep -E '(^|/)speaker-levels:' | head -n 1 || true)
    [ -n "$image" ] || { echo "run-many.sh: no image named speaker-levels is loaded (podman load -i speaker-levels-VERSION-oci.tar, or --image IMAGE)" >&2; exit 2; }
  fi
  # Rootless podman maps the caller's own user into the container only when asked.
  userns=()
  if [ "$("${podman[@]}" info --format '{{.Host.Security.Rootless}}' 2>/dev/null)" = true ]; then
    userns=(--userns keep-id)
  fi
else
  binary=${binary:-speaker-levels}
  command -v "$binary" >/dev/null 2>&1 || { echo "run-many.sh: the tool $binary is not found" >&2; exit 2; }
  binary=$(command -v "$binary")
fi

# Where the tool looks for its tracks, below its home folder.
working="Library/Application Support/Kelmora Extension/TEMPFILES"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The track names of a recording folder, in speaker order, one a line.
tracks_of() {
  if [ -f "$1/tracks.txt" ]; then
    grep -v '^$' "$1/tracks.txt" || true
  else
    (cd "$1" && LC_ALL=C find . -mindepth 1 -maxdepth 1 \( -type f -o -type l \) ! -name '.*' \
      ! -name decibelarrayFULL.json ! -name tracks.txt | sed 's|^\./||' | LC_ALL=C sort)
  fi
}

# Where a folder without tracks.txt keeps its speakers' order while its run may leave it half
# removed (see the header), one name a line as in tracks.txt. The Slurm example's task.sh keeps
# the same record, so that either example knows a folder the other left so.
record=.run-many-tracks

# How many of the tracks TRACK... are still in FOLDER (a link that leads nowhere is still there).
left_of() {  # left_of FOLDER TRACK...
  local folder=$1 track left=0
  shift
  for track; do
    if [ -e "$folder/$track" ] || [ -L "$folder/$track" ]; then left=$((left + 1)); fi
  done
  echo "$left"
}

# The tool removes the tracks it analysed once the result is written, in speaker order, and stops
# at one it cannot remove (77): the result is complete, the tracks before that one are gone and
# the others are left. Run again, such a folder would have its result replaced by a run of the
# tracks left, or fail on those gone, so it is left as it is and named: unfinished marks FOLDER
# so, and succeeds, when its result is there beside some of TRACK... but not all.
unfinished() {  # unfinished FOLDER OUT TRACK...
  local folder=$1 out=$2 left
  shift 2
  [ -f "$folder/decibelarrayFULL.json" ] || return 1
  left=$(left_of "$folder" "$@")
  [ "$left" -gt 0 ] && [ "$left" -lt $# ] || return 1
  echo "$left of $# tracks still there beside the complete result (remove them, and the folder counts as done)" >"$out.err"
  echo unfinished >"$out.status"
}

# Runs one recording; its status goes to the scratch folder, with the tool's error output.
run_one() {
  local name=$1 folder="$dir/$1" out="$scratch/$1" status=0 left why
  local -a tracks
  : >"$out.err"
  # A folder without tracks.txt knows its speakers from the record its run left; a record whose
  # folder is no longer half removed has served, and goes.
  if [ ! -f "$folder/tracks.txt" ] && [ -f "$folder/$record" ]; then
    mapfile -t tracks < <(grep -v '^$' "$folder/$record" || true)
    unfinished "$folder" "$out" ${tracks[@]+"${tracks[@]}"} && return
    rm -f "$folder/$record"
  fi
  mapfile -t tracks < <(tracks_of "$folder")
  unfinished "$folder" "$out" ${tracks[@]+"${tracks[@]}"} && return
  # A folder whose tracks are gone and whose result is there was analysed by an earlier run (the
  # tool removes what it analysed): done, not a missing track. A result beside all its tracks is
  # replaced by the run.
  if [ -f "$folder/decibelarrayFULL.json" ] && [ "$(left_of "$folder" ${tracks[@]+"${tracks[@]}"})" = 0 ]; then
    echo earlier >"$out.status"
    return
  fi
  if [ ${#tracks[@]} -eq 0 ]; then
    echo "no tracks in the folder" >"$out.err"
    echo skipped >"$out.status"
    return
  fi
  # Should this run leave the folder half removed, the record tells a later run its speakers.
  if [ ! -f "$folder/tracks.txt" ] && ! { printf '%s\n' "${tracks[@]}" >"$folder/$record"; } 2>"$out.err"; then
    why=$(sed -n '1s/^.*: line [0-9]*: //p' "$out.err")
    echo "cannot write $why" >"$out.err"
    echo unrecorded >"$out.status"
    return
  fi
  if [ "$mode" = container ]; then
    "${podman[@]}" run --rm --network none --read-only --cap-drop all --security-opt no-new-privileges \
      --user "$(stat -c %u:%g "$folder")" \
      ${userns[@]+"${userns[@]}"} ${run_options[@]+"${run_options[@]}"} \
      -v "$folder:/data/$working" "$image" "${#tracks[@]}" "$rate" "${tracks[@]}" \
      >/dev/null 2>"$out.err" </dev/null || status=$?
  else
    mkdir -p "$scratch/$name.home/$(dirname "$working")"
    ln -s "$folder" "$scratch/$name.home/$working"
    HOME="$scratch/$name.home" "$binary" "${#tracks[@]}" "$rate" "${tracks[@]}" \
      >/dev/null 2>"$out.err" </dev/null || status=$?
  fi
  # The record stays only for a folder the run left half removed.
  if [ ! -f "$folder/tracks.txt" ]; then
    left=$(left_of "$folder" "${tracks[@]}")
    if [ "$left" = 0 ] || [ "$left" = ${#tracks[@]} ]; then rm -f "$folder/$record"; fi
  fi
  echo "$status" >"$out.status"
}

meaning() {
  case "$1" in
    0) echo "done" ;;
    64) echo "a wrong command line" ;;
    65) echo "a track that is not audio or is damaged" ;;
    66) echo "a track or the working folder is missing" ;;
    70) echo "an internal error or too little memory" ;;
    73) echo "the result file cannot be created" ;;
    74) echo "reading or writing failed part way (a disk error or a full disk)" ;;
    77) echo "permission denied" ;;
    125 | 126 | 127) echo "the container or the tool could not be started" ;;
    skipped) echo "nothing to analyse" ;;
    unfinished) echo "left by an earlier run that wrote the result and did not finish removing the tracks" ;;
    unrecorded) echo "the speakers' order cannot be kept for a later run" ;;
    earlier) echo "done by an earlier run: the folder holds its result" ;;
    *) echo "ended otherwise" ;;
  esac
}

names=()
while IFS= read -r -d '' folder; do
  names+=("${folder##*/}")
done < <(find "$dir" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -print0 | LC_ALL=C sort -z)

running=0
for name in ${names[@]+"${names[@]}"}; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait

succeeded=0 failed=0 skipped=0
for name in ${names[@]+"${names[@]}"}; do
  status=$(cat "$scratch/$name.status" 2>/dev/null || echo unknown)
  line="$name: $status ($(meaning "$status"))"
  case "$status" in
    0 | earlier) succeeded=$((succeeded + 1)) ;;
    skipped) skipped=$((skipped + 1)) ;;
    *)
      failed=$((failed + 1))
      # The tool names its working folder; here that is the recording folder.
      # Replaced as plain text, not as a pattern: a folder's name may hold any character.
      err=$(head -n 1 "$scratch/$name.err" 2>/dev/null || true)
      err=${err//"$scratch/$name.home/$working"/"$dir/$name"}
      line+=": ${err//"/data/$working"/"$dir/$name"}"
      ;;
  esac
  printf '%s\n' "$line"
done
echo "${#names[@]} recordings ($mode runs): $succeeded succeeded, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
