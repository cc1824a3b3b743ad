#!/usr/bin/env bash
# One task of the job array that run-array.sh submits: one recording folder, one run of the tool.
# Not for running by hand; sbatch copies it at submission and starts it on a compute node as
#
#   task.sh STATE LIST
#
# STATE is run-array.sh's folder beside the recordings (on the file system the nodes share). LIST,
# a file in it, gives the recording of each index of the array, one a line; STATE's `config` holds
# how to run (mode, windows per second, the tool or the bundle); INDEX.name holds the
# recording folder's name, followed by a NUL byte. The task leaves the recording's status in INDEX.status (a number, or
# `skipped`, `earlier`, `unfinished` or `unrecorded`), appends it to INDEX.tries, keeps the tool's
# error output in INDEX.err, and exits with the tool's status, so that what Slurm records of the
# task is the tool's status too; a recording that fails without a run of the tool (unfinished,
# unrecorded) ends its task with 1, which is none of the tool's.
set -euo pipefail
state=$1 list=$2
index=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" "$list")
[ -n "$index" ] || { echo "task.sh: no recording for array index $SLURM_ARRAY_TASK_ID" >&2; exit 70; }
mode=$(sed -n 1p "$state/config") rate=$(sed -n 2p "$state/config") program=$(sed -n 3p "$state/config")
dir=${state%/*}
# Read up to its NUL byte, not by $(...), which would drop a line break that ends the name.
IFS= read -r -d '' name <"$state/$index.name"
folder="$dir/$name"

# The track names of a recording folder, in speaker order, each followed by a NUL byte (a name
# may hold a line break, which a list of lines would split in two): the folder's tracks.txt when
# it has one, else the names of its files and symbolic links in byte order (the tool removes a
# link, never what it leads to).
tracks_of() {
  if [ -f "$1/tracks.txt" ]; then
    { grep -v '^$' "$1/tracks.txt" || true; } | tr '\n' '\0'
  else
    (cd "$1" && LC_ALL=C find . -mindepth 1 -maxdepth 1 \( -type f -o -type l \) ! -name '.*' \
      ! -name decibelarrayFULL.json ! -name tracks.txt -print0 | LC_ALL=C sort -z)
  fi
}

# Where a folder without tracks.txt keeps its speakers' order while its run may leave it half
# removed, each name followed by a NUL byte: the batch example's record, so that either example
# knows the speakers of a folder the other left so.
record=.run-many-tracks

# The names a record holds, each followed by a NUL byte. One that does not end in a NUL byte was
# written by an earlier version of these examples, one name a line.
names_of_record() {  # names_of_record FILE
  if [ "$(($(tail -c 1 "$1" | tr -d '\0' | wc -c)))" = 0 ]; then
    cat "$1"
  else
    { grep -v '^$' "$1" || true; } | tr '\n' '\0'
  fi
}

# Writes the record of TRACK... in FOLDER afresh. Whatever stands at its name is removed first,
# never written through: whoever filled the folder may have put a symbolic link there, leading
# anywhere. The record is then created only where nothing is (noclobber opens it with O_EXCL), so
# that a link put there in between makes the write fail instead. Its error goes to ERR.
write_record() {  # write_record FOLDER ERR TRACK...
  local folder=$1 err=$2
  shift 2
  rm -f "$folder/$record" 2>/dev/null || true
  (set -o noclobber && printf '%s\0' "$@" >"$folder/$record") 2>"$err"
}

# How many of the tracks TRACK... are still in FOLDER (a link that leads nowhere is still there).
left_of() {  # left_of FOLDER TRACK...
  local folder=$1 track left=0
  shift
  for track; do
    if [ -e "$folder/$track" ] || [ -L "$folder/$track" ]; then left=$((left + 1)); fi
  done
  echo "$left"
}

finish() {  # finish STATUS: notes how this try ended and ends the task with the tool's status
  echo "$1" >"$state/$index.status"
  printf '%s ' "$1" >>"$state/$index.tries"
  case "$1" in skipped | earlier) exit 0 ;; unfinished | unrecorded) exit 1 ;; *) exit "$1" ;; esac
}

# The tool removes the tracks it analysed once the result is written, in speaker order, and stops
# at one it cannot remove (77, or 74 for a disk error, which is tried again): the result is
# complete, the tracks before that one are gone and the others are left. Run again, such a folder
# would have its result replaced by a run of the tracks left, or fail on those gone, so it is
# left as it is and named: unfinished ends the task so when the result is there beside some of
# TRACK... but not all, and returns otherwise.
unfinished() {  # unfinished TRACK...
  local left
  [ -f "$folder/decibelarrayFULL.json" ] || return 0
  left=$(left_of "$folder" "$@")
  [ "$left" -gt 0 ] && [ "$left" -lt $# ] || return 0
  echo "$left of $# tracks still there beside the complete result (remove them, and the folder counts as done)" >"$state/$index.err"
  finish unfinished
}

: >"$state/$index.err"
# A folder without tracks.txt knows its speakers from the record its run left; a record whose
# folder is no longer half removed has served, and goes.
tracks=()
if [ ! -f "$folder/tracks.txt" ] && [ -f "$folder/$record" ]; then
  while IFS= read -r -d '' track; do tracks+=("$track"); done < <(names_of_record "$folder/$record")
  unfinished ${tracks[@]+"${tracks[@]}"}
  rm -f "$folder/$record"
fi
tracks=()
while IFS= read -r -d '' track; do tracks+=("${track#./}"); done < <(tracks_of "$folder")
unfinished ${tracks[@]+"${tracks[@]}"}
# A folder whose tracks are gone and whose result is there was analysed by an earlier run (the
# tool removes what it analysed): done, not a missing track. A result beside all its tracks is
# replaced by the run.
if [ -f "$folder/decibelarrayFULL.json" ] && [ "$(left_of "$folder" ${tracks[@]+"${tracks[@]}"})" = 0 ]; then
  finish earlier
fi
if [ ${#tracks[@]} -eq 0 ]; then
  echo "no tracks in the folder" >"$state/$index.err"
  finish skipped
fi
# Should this run leave the folder half removed, the record tells a later try or run its speakers.
if [ ! -f "$folder/tracks.txt" ] && ! write_record "$folder" "$state/$index.err" "${tracks[@]}"; then
  why=$(sed -n '1s/^.*: line [0-9]*: //p' "$state/$index.err")
  echo "cannot write $why" >"$state/$index.err"
  finish unrecorded
fi

status=0
if [ "$mode" = image ]; then
  # The image has no shell: the tool itself is the step, started by the cluster's runtime in the
  # bundle, which binds DIR on /recordings, and given the recording folder as it sees it there.
  srun --ntasks=1 --container="$program" --error="$state/$index.err" --output=/dev/null --input=none \
    /usr/bin/speaker-levels --folder "/recordings/$name" "${#tracks[@]}" "$rate" "${tracks[@]}" || status=$?
else
  "$program" --folder "$folder" "${#tracks[@]}" "$rate" "${tracks[@]}" >/dev/null 2>"$state/$index.err" </dev/null ||
    status=$?
fi
# The record stays only for a folder the run left half removed.
if [ ! -f "$folder/tracks.txt" ]; then
  left=$(left_of "$folder" "${tracks[@]}")
  if [ "$left" = 0 ] || [ "$left" = ${#tracks[@]} ]; then rm -f "$folder/$record"; fi
fi
# The tool in the container names the recording folder as it sees it there; the summary names it
# as the submitter does. Replaced as plain text, not as a pattern, and the replacement quoted too:
# a folder's name may hold any character (& among them, which bash 5.2 would replace by what was
# matched). The name after it stays as the tool escaped it.
if [ "$mode" = image ]; then
  err=$(cat "$state/$index.err")
  printf '%s\n' "${err//"/recordings/"/"$dir/"}" >"$state/$index.err"
fi
finish "$status"
