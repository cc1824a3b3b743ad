#!/usr/bin/env bash
# Analyses many recordings on a Slurm cluster: one task of a job array per recording folder, the
# failures that may pass retried, then a summary of how each ended.
#
#   examples/slurm/run-array.sh [--rate N] [--binary TOOL | --image OCI-ARCHIVE] DIR
#
# Every folder directly inside DIR is one recording, laid out as for examples/batch/run-many.sh:
# it holds the recording's tracks, one per speaker, and optionally tracks.txt with their names in
# speaker order (else the names' byte order; a symbolic link is a track too: the tool removes the
# link, never what it leads to; with --image it must lead inside DIR by a relative path); it
# receives its decibelarrayFULL.json, and the run removes the tracks it analysed. DIR must be on a
# file system the compute nodes share: the tasks work in it, and keep their statuses in a hidden
# folder DIR/.run-array.* until the summary is printed. --rate is the windows per second
# (default 10), a whole number from 1 up, else nothing is submitted.
#
# A folder with its result and none of its tracks was done by an earlier run and is counted as
# done. One with its result and only some of its tracks was left by an earlier run or try that
# wrote the result and could not remove a track (the tool stops there with 77, or 74, the tracks
# before it gone): its result is complete and would be lost to a run of the tracks left, so it is
# not run but counted as failed (unfinished, with how many tracks are left) and left as it is;
# remove the tracks left and it counts as done. As in run-many.sh, a task of a folder without
# tracks.txt writes the speakers' order beside them first, in the hidden file .run-many-tracks
# (each name followed by a NUL byte, the batch example's own, so that either example knows a
# folder the other left), never through a link planted there, and removes it again unless the run
# left the folder so; a folder where it cannot be written fails without a run (unrecorded). A
# task that fails without a run of the tool ends with 1.
#
# With --binary (the default) each task runs the static tool (TOOL, default speaker-levels on
# PATH; the same path on every node), given the recording folder with --folder. With --image
# each task runs the tool of the container image (speaker-levels-VERSION-oci.tar) through
# `srun --container`, which needs a cluster whose oci.conf names a runtime: skopeo takes the
# machine's image out of the archive, umoci unpacks it into a bundle in the state folder that
# binds DIR, and each task gives the tool its recording folder there with --folder. Run as root,
# the tool runs as the image's user (uid 65532), who must be allowed to write the folders; run as
# anyone else, the bundle is rootless and the tool runs as the submitter. To try it on one
# machine, local-cluster.sh starts a cluster of one node.
#
# The tool's exit status decides: 70 (an internal error, no memory) and 74 (a read or write that
# failed part way) may pass, so those recordings are submitted again, as a new array of only
# them, at most twice; 64, 65, 66, 73 and 77 give the same answer every time and are never
# retried. Each task asks for one CPU and 256 MiB (see README.md; SBATCH_MEM_PER_NODE replaces
# the 256M); sbatch's own variables (SBATCH_PARTITION, SBATCH_ACCOUNT, SBATCH_TIMELIMIT, ...) add
# what a cluster requires.
#
# Prints one line per recording (its name, its status and what that means, its tries when there
# were more than one, and the tool's error line when it failed; for a task that ended before the
# tool did, what Slurm records of it), then the totals, then the Slurm jobs; the bytes of a name
# that a terminal would take for a control are shown escaped, as the tool shows them in its error
# line (\n, \t, \xHH). Exits 0 when every recording succeeded, 1 when any failed, 2 on a wrong
# command line.
# Needs bash 4.3 or later, and the Slurm commands (sbatch, scontrol; sacct where the cluster
# keeps accounting); python3, skopeo and umoci for --image.
set -euo pipefail

usage() {
  echo "usage: run-array.sh [--rate N] [--binary TOOL | --image OCI-ARCHIVE] DIR" >&2
  exit 2
}

rate=10 mode=binary program=speaker-levels archive=''
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift 2 ;;
    --binary) [ $# -ge 2 ] || usage; program=$2; mode=binary; shift 2 ;;
    --image) [ $# -ge 2 ] || usage; archive=$2; mode=image; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "run-array.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
# A whole number from 1 up, in decimal digits (leading zeros allowed): its digits without the
# leading zeros. The tool takes a rate of 0 and writes empty lists, removing every track: never
# for a batch.
case "$rate" in '' | *[!0-9]*) rate=0 ;; esac
while [ "${rate#0}" != "$rate" ]; do rate=${rate#0}; done
[ -n "$rate" ] || { echo "run-array.sh: --rate needs a whole number from 1 up" >&2; exit 2; }
dir=$1
[ -d "$dir" ] || { echo "run-array.sh: $dir is not a folder" >&2; exit 2; }
# Made absolute through ./ when relative, so that cd takes each for a folder, never an option (-L
# would be the home folder, - the last one) nor a name to look up in CDPATH first.
absolute() { case "$1" in /*) (cd "$1" && pwd) ;; *) (cd "./$1" && pwd) ;; esac; }
dir=$(absolute "$dir")
here=$(absolute "$(dirname -- "$0")")
command -v sbatch >/dev/null 2>&1 || { echo "run-array.sh: sbatch is not found (no Slurm here)" >&2; exit 2; }
if [ "$mode" = binary ]; then
  command -v "$program" >/dev/null 2>&1 || { echo "run-array.sh: the tool $program is not found" >&2; exit 2; }
  program=$(command -v "$program")
  case "$program" in /*) ;; *) program=$(pwd)/$program ;; esac
else
  [ -f "$archive" ] || { echo "run-array.sh: the image archive $archive is not found" >&2; exit 2; }
  for need in python3 skopeo umoci; do
    command -v "$need" >/dev/null 2>&1 || { echo "run-array.sh: --image needs $need" >&2; exit 2; }
  done
fi

# Retried when a try ends so; every other status is final. The tool's statuses are those of
# sysexits.h: 64 a wrong command line, 65 a damaged track, 66 a missing one, 73 a result that
# cannot be created and 77 permission denied are the recording's own, and never retried.
retried() { case "$1" in 70 | 74) return 0 ;; *) return 1 ;; esac; }
tries=3

state=$(mktemp -d "$dir/.run-array.XXXXXX")
# The arrays' name, this run's own: an interrupted run cancels its tasks by it, so that none goes
# on working into a removed folder.
name=speaker-levels-${state##*.}
jobs=()
waiting=()
cleanup() {
  if [ -z "${finished:-}" ]; then
    scancel --name="$name" --user="$(id -un)" 2>/dev/null || true
    [ ${#waiting[@]} -eq 0 ] || kill "${waiting[@]}" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

names=()
while IFS= read -r -d '' folder; do
  names+=("${folder##*/}")
done < <(find "$dir" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -print0 | LC_ALL=C sort -z)
# Each name ends in a NUL byte, which no name holds (a line break may end one).
for i in "${!names[@]}"; do printf '%s\0' "${names[i]}" >"$state/$i.name"; done

if [ "$mode" = image ]; then
  # One bundle for every task (Slurm takes its rootfs from beside its config.json), which binds DIR
  # on /recordings; each task names its recording there with --folder.
  skopeo copy --quiet "oci-archive:$(realpath "$archive")" "oci:$state/layout:speaker-levels" >&2
  rootless=()
  [ "$(id -u)" = 0 ] || rootless=(--rootless)
  umoci unpack ${rootless[@]+"${rootless[@]}"} --image "$state/layout:speaker-levels" "$state/bundle" >&2
  rm -rf "$state/layout"
  python3 - "$state/bundle/config.json" "$dir" "${#rootless[@]}" <<'PYTHON'
import json, sys
path, recordings, rootless = sys.argv[1:]
config = json.load(open(path))
if rootless != "0":
    # A rootless bundle maps the submitter alone, as the container's root: the tool runs as them,
    # since the image's user (65532) has no one to stand for on the host.
    config["process"]["user"] = {"uid": 0, "gid": 0}
config["root"]["readonly"] = True
config["mounts"].append({"destination": "/recordings", "type": "bind", "source": recordings, "options": ["rbind", "rw"]})
json.dump(config, open(path, "w"), indent=2)
PYTHON
  printf '%s\n%s\n%s\n' image "$rate" "$state/bundle" >"$state/config"
else
  printf '%s\n%s\n%s\n' binary "$rate" "$program" >"$state/config"
fi

# The cluster's record of each task of JOB, as "ARRAY_INDEX STATE STATUS:SIGNAL" lines: sacct's
# where the cluster keeps accounting, else slurmctld's own (scontrol), which holds a job a few
# minutes after it ends (MinJobAge).
recorded() {
  local line
  if sacct -n -P -X -j "$1" --format=JobID,State,ExitCode 2>/dev/null | grep -q .; then
    sacct -n -P -X -j "$1" --format=JobID,State,ExitCode |
      sed -n 's/^[0-9]*_\([0-9]*\)|\([A-Z_]*\)[^|]*|\([0-9]*:[0-9]*\)$/\1 \2 \3/p'
  else
    scontrol -o show job "$1" 2>/dev/null | while IFS= read -r line; do
      [[ $line =~ ArrayTaskId=([0-9]+).*JobState=([A-Z_]+).*ExitCode=([0-9]+:[0-9]+) ]] &&
        echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]}"
    done
  fi
}

# Slurm caps an array's indices (MaxArraySize, 1001 by default): more recordings than that go in
# several arrays of one try, submitted together.
cap=$(scontrol show config 2>/dev/null | sed -n 's/^MaxArraySize *= *\([0-9]*\).*/\1/p')
cap=$((${cap:-1001} - 1))
# A cluster of MaxArraySize 1 still takes index 0: an array of one, rather than none, which would
# leave the loop below submitting arrays of nothing for ever. Where it is 0 (no arrays at all),
# sbatch refuses the first and says why.
[ "$cap" -ge 1 ] || cap=1

pending=("${!names[@]}")
submitted=()  # the tries of each recording
for ((try = 1; try <= tries && ${#pending[@]} > 0; try++)); do
  for index in "${pending[@]}"; do submitted[index]=$((${submitted[index]:-0} + 1)); done
  lists=()
  for ((start = 0; start < ${#pending[@]}; start += cap)); do
    # The list of an array: the recording of each of its indices, one a line.
    list="$state/try$try.from$start"
    lists+=("$list")
    printf '%s\n' "${pending[@]:start:cap}" >"$list"
    for index in "${pending[@]:start:cap}"; do rm -f "$state/$index.status"; done
    # --wait returns when every task has ended; its status is the highest of theirs, read below
    # from each task's own file instead.
    sbatch --parsable --wait --job-name="$name" --array="0-$(($(wc -l <"$list") - 1))" \
      --ntasks=1 --cpus-per-task=1 --mem="${SBATCH_MEM_PER_NODE:-256M}" --output="$state/slurm-%A_%a.out" \
      "$here/task.sh" "$state" "$list" >"$list.job" 2>"$list.err" &
    waiting+=($!)
  done
  wait || true
  waiting=()
  for list in "${lists[@]}"; do
    job=$(cat "$list.job")
    job=${job%%;*}
    [[ $job =~ ^[0-9]+$ ]] || { echo "run-array.sh: sbatch failed: $(head -n 1 "$list.err")" >&2; exit 1; }
    jobs+=("$job")
    mapfile -t batch <"$list"
    while read -r task slurmstate exit; do
      echo "$slurmstate $exit" >"$state/${batch[task]}.recorded"
    done < <(recorded "$job")
  done
  next=()
  for index in "${pending[@]}"; do
    status=$(cat "$state/$index.status" 2>/dev/null || true)
    if retried "$status" && [ "$try" -lt "$tries" ]; then next+=("$index"); fi
  done
  pending=(${next[@]+"${next[@]}"})
done
finished=1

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
# "1 recording", "2 recordings".
plural() { if [ "$1" = 1 ]; then echo "$1 $2"; else echo "$1 $3"; fi; }  # plural COUNT ONE MANY

succeeded=0 failed=0 skipped=0 all=0
for i in "${!names[@]}"; do
  status=$(cat "$state/$i.status" 2>/dev/null || true)
  read -r slurmstate exit <"$state/$i.recorded" 2>/dev/null || slurmstate=unrecorded exit=''
  read -r -a ran <<<"$(cat "$state/$i.tries" 2>/dev/null || true)"
  # Tries as submitted, or as the tasks noted them where the cluster ran a task again itself
  # (RequeueExit).
  tried=${submitted[i]:-0}
  [ "${#ran[@]}" -le "$tried" ] || tried=${#ran[@]}
  all=$((all + tried))
  if [ -z "$status" ]; then
    # The task ended before it could note its status (killed for its time or memory, its node
    # lost): what Slurm records of it is all there is.
    failed=$((failed + 1))
    show "${names[i]}: unknown (the task ended before the tool did): Slurm records $slurmstate $exit"
    printf '%s\n' "$shown"
    continue
  fi
  line="${names[i]}: $status ($(meaning "$status"))"
  [ "$tried" -le 1 ] || line+=", after $tried tries: ${ran[*]}"
  case "$status" in
    0 | earlier) succeeded=$((succeeded + 1)) ;;
    skipped) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)) line+=": $(head -n 1 "$state/$i.err" 2>/dev/null || true)" ;;
  esac
  # The task's status and the cluster's record of it are one number; say so when they are not.
  case "$status" in skipped | earlier) expected=0 ;; unfinished | unrecorded) expected=1 ;; *) expected=$status ;; esac
  [ "${exit%%:*}" = "$expected" ] || line+=" (but Slurm records $slurmstate $exit)"
  show "$line"
  printf '%s\n' "$shown"
done
tasks="$mode tasks"
[ ${#names[@]} != 1 ] || tasks="$mode task"
echo "$(plural ${#names[@]} recording recordings) ($tasks): $succeeded succeeded, $failed failed, $skipped skipped; $(plural $all try tries)"
echo "Slurm jobs: ${jobs[*]:-none}"
[ "$failed" -eq 0 ]
