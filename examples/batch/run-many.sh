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
# --jobs how many run at once (default 2): each a whole number from 1 up, else nothing is run.
#
# With podman each run is a container of the image (IMAGE, default the newest image named
# speaker-levels), the recording folder mounted as the tool's working folder (--folder) and the
# run made as the folder's owner, so the result belongs to whoever owns the tracks. Without
# podman, or with --binary, each run is the tool itself (TOOL, default speaker-levels on PATH),
# given the recording folder with --folder. Where podman has no such image and none is named,
# the tool on PATH runs instead, and the script says so.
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
# writes their order beside them first, in the hidden file .run-many-tracks (each name followed
# by a NUL byte, as a name may hold a line break), and removes it again unless the run left the
# folder so (rather than a tracks.txt, which would stay and pass over new tracks of other names);
# a folder where it cannot be written fails without a run. A folder with a tracks.txt gets no
# such file.
#
# Prints one line per recording (its name, exit status and what that status means, and the
# tool's error line when it failed), then the totals; the bytes of a name that a terminal would
# take for a control are shown escaped, as the tool shows them in its error line (\n, \t, \xHH).
# Exits 0 when every recording succeeded, 1 when any failed, 2 on a wrong command line. Needs
# bash 4.3 or later (wait -n): on a Mac, Homebrew's bash rather than the system's 3.2.
set -euo pipefail

usage() {
  echo "usage: run-many.sh [--rate N] [--jobs J] [--image IMAGE | --binary TOOL] DIR" >&2
  exit 2
}

# A whole number from 1 up, in decimal digits (leading zeros allowed): its digits without the
# leading zeros; fails for anything else, 0 and 00 among them.
count() {
  local digits=$1
  case "$digits" in '' | *[!0-9]*) return 1 ;; esac
  while [ "${digits#0}" != "$digits" ]; do digits=${digits#0}; done
  [ -n "$digits" ] && echo "$digits"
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
# The tool takes a rate of 0 and writes empty lists, removing every track: never for a batch.
rate=$(count "$rate") || { echo "run-many.sh: --rate needs a whole number from 1 up" >&2; exit 2; }
jobs=$(count "$jobs") || { echo "run-many.sh: --jobs needs a whole number from 1 up" >&2; exit 2; }
dir=$1
[ -d "$dir" ] || { echo "run-many.sh: $dir is not a folder" >&2; exit 2; }
# Made absolute through ./ when relative, so that cd takes it for a folder, never an option (-L
# would be the home folder, - the last one) nor a name to look up in CDPATH first.
case "$dir" in /*) ;; *) dir=./$dir ;; esac
dir=$(cd "$dir" && pwd)

read -r -a podman <<<"${PODMAN:-podman}"
read -r -a run_options <<<"${PODMAN_RUN_OPTIONS:-}"
newest_image() {
  "${podman[@]}" images --sort created --format '{{.Repository}}:{{.Tag}}' 2>/dev/null |
    grep -E '(^|/)speaker-levels:' | head -n 1 || true
}
if [ -z "$mode" ]; then
  mode=binary
  if command -v "${podman[0]}" >/dev/null 2>&1; then
    image=$(newest_image)
    if [ -n "$image" ]; then
      mode=container
    elif binary=$(command -v speaker-levels); then
      echo "run-many.sh: podman has no image named speaker-levels; running the tool on PATH, $binary" >&2
    else
      echo "run-many.sh: podman has no image named speaker-levels (podman load -i speaker-levels-VERSION-oci.tar, or --image IMAGE) and no speaker-levels is on PATH (--binary TOOL)" >&2
      exit 2
    fi
  fi
fi
if [ "$mode" = container ]; then
  if [ -z "$image" ]; then
    image=$(newest_image)
    [ -n "$image" ] || { echo "run-many.sh: no image named speaker-levels is loaded (podman load -i speaker-levels-VERSION-oci.tar, or --image IMAGE)" >&2; exit 2; }
  fi
  # Rootless podman maps the caller's own user into the container only when asked.
  userns=()
  if [ "$("${podman[@]}" info --format '{{.Host.Security.Rootless}}' 2>/dev/null)" = true ]; then
    userns=(--userns keep-id)
  fi
else
  binary=${binary:-speaker-levels}
  command -v "$binary" >/dev/null 2>&1 || { echo "run-many.sh: the tool $binary is not found (--binary TOOL)" >&2; exit 2; }
  binary=$(command -v "$binary")
fi

# Where the container sees the recording folder: its working folder, given with --folder.
inside=/recording
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The track names of a recording folder, in speaker order, each followed by a NUL byte: a name
# may hold a line break, which a list of lines would split in two.
tracks_of() {
  if [ -f "$1/tracks.txt" ]; then
    { grep -v '^$' "$1/tracks.txt" || true; } | tr '\n' '\0'
  else
    (cd "$1" && LC_ALL=C find . -mindepth 1 -maxdepth 1 \( -type f -o -type l \) ! -name '.*' \
      ! -name decibelarrayFULL.json ! -name tracks.txt -print0 | LC_ALL=C sort -z)
  fi
}

# Where a folder without tracks.txt keeps its speakers' order while its run may leave it half
# removed (see the header), each name followed by a NUL byte. The Slurm example's task.sh keeps
# the same record, so that either example knows a folder the other left so.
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

# Runs one recording, the INDEX-th; its status goes to the scratch folder, with the tool's error
# output.
run_one() {  # run_one INDEX NAME
  local folder="$dir/$2" out="$scratch/$1" status=0 left why track
  local -a tracks=()
  : >"$out.err"
  # A folder without tracks.txt knows its speakers from the record its run left; a record whose
  # folder is no longer half removed has served, and goes.
  if [ ! -f "$folder/tracks.txt" ] && [ -f "$folder/$record" ]; then
    while IFS= read -r -d '' track; do tracks+=("$track"); done < <(names_of_record "$folder/$record")
    unfinished "$folder" "$out" ${tracks[@]+"${tracks[@]}"} && return
    rm -f "$folder/$record"
  fi
  tracks=()
  while IFS= read -r -d '' track; do tracks+=("${track#./}"); done < <(tracks_of "$folder")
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
  if [ ! -f "$folder/tracks.txt" ] && ! write_record "$folder" "$out.err" "${tracks[@]}"; then
    why=$(sed -n '1s/^.*: line [0-9]*: //p' "$out.err")
    echo "cannot write $why" >"$out.err"
    echo unrecorded >"$out.status"
    return
  fi
  if [ "$mode" = container ]; then
    # podman's -v splits at colons, and a folder's path may hold one (a time of day, say): the
    # folder is mounted through a link of this run's own, whose path has none.
    ln -s "$folder" "$scratch/$1.folder"
    "${podman[@]}" run --rm --network none --read-only --cap-drop all --security-opt no-new-privileges \
      --user "$(stat -c %u:%g "$folder" 2>/dev/null || stat -f %u:%g "$folder")" \
      ${userns[@]+"${userns[@]}"} ${run_options[@]+"${run_options[@]}"} \
      -v "$scratch/$1.folder:$inside" "$image" --folder "$inside" "${#tracks[@]}" "$rate" "${tracks[@]}" \
      >/dev/null 2>"$out.err" </dev/null || status=$?
  else
    "$binary" --folder "$folder" "${#tracks[@]}" "$rate" "${tracks[@]}" >/dev/null 2>"$out.err" </dev/null ||
      status=$?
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

# TEXT in $shown as the tool shows a name in its error line, so that no byte of a folder's name
# reaches the terminal as a control: a line break as \n, a tab as \t, and as \xHH each byte of
# the other controls (below 0x20, 0x7f), of the C1 controls (U+0080 to U+009F: U+009B is CSI),
# of the characters that reorder the text around them (U+202A to U+202E, U+2066 to U+2069), and
# each byte that is not part of well-formed UTF-8 (no overlong form, no surrogate, nothing past
# U+10FFFF). The rest is as it is; text so shown is shown the same again.
show() {  # show TEXT
  local LC_ALL=C text=$1 at=0 byte length low high i next unsafe
  local -a bytes
  shown=''
  case "$text" in *[![:print:]]*) ;; *) shown=$text && return ;; esac
  while ((at < ${#text})); do
    printf -v byte '%d' "'${text:at:1}"
    if ((byte == 10)); then
      shown+='\n'
    elif ((byte == 9)); then
      shown+='\t'
    elif ((byte < 0x20 || byte == 0x7f)); then
      printf -v next '\\x%02x' "$byte" && shown+=$next
    elif ((byte < 0x80)); then
      shown+=${text:at:1}
    else
      length=0 low=0x80 high=0xbf
      if ((byte >= 0xc2 && byte <= 0xdf)); then
        length=2
      elif ((byte >= 0xe0 && byte <= 0xef)); then
        length=3
        ((byte != 0xe0)) || low=0xa0
        ((byte != 0xed)) || high=0x9f
      elif ((byte >= 0xf0 && byte <= 0xf4)); then
        length=4
        ((byte != 0xf0)) || low=0x90
        ((byte != 0xf4)) || high=0x8f
      fi
      bytes=("$byte")
      for ((i = 1; i < length; i++)); do
        ((at + i < ${#text})) || { length=0 && break; }
        printf -v next '%d' "'${text:at+i:1}"
        if ((i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xbf))); then length=0 && break; fi
        bytes+=("$next")
      done
      if ((length == 0)); then
        printf -v next '\\x%02x' "$byte" && shown+=$next
      else
        # A C1 control, or a character that reorders the text around it.
        unsafe=0
        if ((length == 2 && bytes[0] == 0xc2 && bytes[1] <= 0x9f)) ||
          ((length == 3 && bytes[0] == 0xe2 && ((bytes[1] == 0x80 && bytes[2] >= 0xaa && bytes[2] <= 0xae) ||
            (bytes[1] == 0x81 && bytes[2] >= 0xa6 && bytes[2] <= 0xa9)))); then
          unsafe=1
        fi
        if ((unsafe)); then
          for next in "${bytes[@]}"; do printf -v next '\\x%02x' "$next" && shown+=$next; done
        else
          shown+=${text:at:length}
        fi
        ((at += length))
        continue
      fi
    fi
    ((at += 1))
  done
}

names=()
while IFS= read -r -d '' folder; do
  names+=("${folder##*/}")
done < <(find "$dir" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -print0 | LC_ALL=C sort -z)

running=0
for i in "${!names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$i" "${names[i]}" &
  running=$((running + 1))
done
wait

# "1 recording", "2 recordings".
plural() { if [ "$1" = 1 ]; then echo "$1 $2"; else echo "$1 $2s"; fi; }  # plural COUNT WORD

succeeded=0 failed=0 skipped=0
for i in "${!names[@]}"; do
  status=$(cat "$scratch/$i.status" 2>/dev/null || echo unknown)
  line="${names[i]}: $status ($(meaning "$status"))"
  case "$status" in
    0 | earlier) succeeded=$((succeeded + 1)) ;;
    skipped) skipped=$((skipped + 1)) ;;
    *)
      failed=$((failed + 1))
      # The tool in a container names its working folder as the container sees it; here that is
      # the recording folder. Replaced as plain text, not as a pattern, and the replacement quoted
      # too: a folder's name may hold any character (& among them, which bash 5.2 would replace by
      # what was matched).
      err=$(head -n 1 "$scratch/$i.err" 2>/dev/null || true)
      [ "$mode" = binary ] || err=${err//"$inside/"/"$dir/${names[i]}/"}
      line+=": $err"
      ;;
  esac
  show "$line"
  printf '%s\n' "$shown"
done
runs="$mode runs"
[ ${#names[@]} != 1 ] || runs="$mode run"
echo "$(plural ${#names[@]} recording) ($runs): $succeeded succeeded, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
