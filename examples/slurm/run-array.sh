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
# (default 10).
#
# A folder with its result and none of its tracks was done by an earlier run and is counted as
# done. One with its result and only some of its tracks was left by an earlier run or try that
# wrote the result and could not remove a track (the tool stops there with 77, or 74, the tracks
# before it gone): its result is complete and would be lost to a run of the tracks left, so it is
# not run but counted as failed (unfinished, with how many tracks are left) and left as it is;
# remove the tracks left and it counts as done. As in run-many.sh, a task of a folder without
# tracks.txt writes the speakers' order beside them first, in the hidden file .run-many-tracks
# (one name a line, the batch example's own, so that either example knows a folder the other
# left), and removes it again unless the run left the folder so; a folder where it cannot be
# written fails without a run (unrecorded). A task that fails without a run of the tool ends
# with 1.
#
# With --binary (the default) each task runs the static tool (TOOL, default speaker-levels on
# PATH; the same path on every node) with a scratch home whose working folder leads to the
# recording folder. With --image each task runs the tool of the container image
# (speaker-levels-VERSION-oci.tar) through `srun --container`, which needs a cluster whose
# oci.conf names a runtime: skopeo takes the machine's image out of the archive, umoci unpacks it
# into a bundle in the state folder that binds DIR, and each task gives the tool a home whose
# working folder leads to its recording folder there. Run as root, the tool runs as the image's
# user (uid 65532), who must be allowed to write the folders; run as anyone else, the bundle is
# rootless and the tool runs as the submitter.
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
# tool did, what Slurm records of it), then the totals, then the Slurm jobs. Exits 0 when every recording succeeded, 1 when any failed, 2 on a wrong command line.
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
dir=$1
[ -d "$dir" ] || { echo "run-array.sh: $dir is not a folder" >&2; exit 2; }
dir=$(cd "$dir" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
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
for i in "${!names[@]}"; do printf '%s' "${names[i]}" >"$state/$i.name"; done

if [ "$mode" = image ]; then
  # One bundle for every task (Slurm takes its rootfs from beside its config.json), which binds DIR
  # on /recordings; each task gives the tool a home in the state folder whose working folder leads
  # to its recording there. The image's user must pass through the state folder to reach it.
  skopeo copy --quiet "oci-archive:$(realpath "$archive")" "oci:$state/layout:speaker-levels" >&2
  rootless=()
  [ "$(id -u)" = 0 ] || rootless=(--rootless)
  umoci unpack ${rootless[@]+"${rootless[@]}"} --image "$state/layout:speaker-levels" "$state/bundle" >&2
  rm -rf "$state/layout"
  chmod 0755 "$state"
  python3 - "$state/bundle/config.json" "$dir" "${#rootless[@]}" <<'PYTHON'
import json, sys
path, recordings, rootless = sys.argv[1:]
config = json.load(open(path))
if rootless != "0":
    # A rootless bundle maps the submitter alone, as the container's root: the tool runs as them,
    # since the image's user (65532) has no one to stand for on the host.
    config["process"]["user"] = {"uid": 0, "gid": 0}
config["root"]["readonly"] = True
# Each task sets HOME: the image's own is dropped, so that no runtime has two to choose from.
config["process"]["env"] = [v for v in config["process"]["env"] if not v.startswith("HOME=")]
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
    printf '%s: unknown (the task ended before the tool did): Slurm records %s %s\n' "${names[i]}" "$slurmstate" "$exit"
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
  printf '%s\n' "$line"
done
echo "${#names[@]} recordings ($mode tasks): $succeeded succeeded, $failed failed, $skipped skipped; $all tries"
echo "Slurm jobs: ${jobs[*]:-none}"
[ "$failed" -eq 0 ]
