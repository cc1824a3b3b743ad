#!/usr/bin/env bash
# The system-call fault sweep: a two-speaker run (an MP3 and an MP4 of 20 s each, several reads
# long, whose demuxers also ask for the file's size, and the MP4's seeks to its index, written
# last, and back) is repeated under strace with one system call failing each time:
# every file and memory call the run makes, at every occurrence K (up to a cap per call, then a
# spread of the rest up to the last one). Each run starts in a fresh folder holding an earlier
# result, and afterwards:
#   - it did not hang or die of a signal;
#   - exit 0 only with the complete, correct result and every track removed; the one exception is
#     the run's own rule that a track whose path cannot be examined at removal is passed over, so
#     a failed stat of that track leaves it in place, byte for byte;
#   - any other status is one of the README's table, fits the error injected (a failing disk is
#     74, a shortage of memory or descriptors 70, a refusal 73 or 77; a lock the file system
#     does not have, and a call cut short by a signal, allow none but 0), with nothing on
#     standard output and exactly one error line;
#   - the folder is in a state the run's stages allow: the earlier result and every track byte for
#     byte, or the complete new result with the tracks before the failing one removed, and nothing
#     else (no hidden file left behind).
# The errors are those a call meets in the field: for opens and writes a full disk and a quota
# too (ENOSPC, EDQUOT: 74, never 73), for a seek EINVAL too (a position the file system cannot
# have, which a header asked for: the track's fault, 65, never the disk's).
# Then the run is killed (SIGKILL) on entering each call it makes, at every occurrence likewise,
# whatever the call: the folder must be in a state the stages allow, with at most the dead run's
# own hidden file besides, and a next run must remove that file and write the complete result.
# The tool must be a static executable: a dynamic one's loader makes calls of its own whose
# failures are not ours to handle.
#
#   syscall_faults_test.sh TOOL [CAP]   (CAP: 40)
#
# Without strace (or where it may not trace) or the ffmpeg tool that makes the tracks, the test is
# skipped (exit 77), except in CI (CI=true), where that fails it.
set -u
tool=$1 cap=${2:-40}
[ "$cap" -ge 10 ] || cap=10  # the spread past the cap needs room
started=$SECONDS

skip() {
  if [ "${CI:-}" = true ]; then echo "syscall_faults: FAILED: $*"; exit 1; fi
  echo "syscall_faults: skipped: $*"
  exit 77
}
command -v strace >/dev/null || skip "strace is missing"
command -v ffmpeg >/dev/null || skip "the ffmpeg tool is missing"
strace -o /dev/null true 2>/dev/null || skip "strace may not trace here"
readelf=$(command -v llvm-readelf || command -v llvm-readelf-14 || command -v readelf) || skip "no readelf"
if LC_ALL=C "$readelf" --program-headers "$tool" | grep -qE '^[[:space:]]*INTERP[[:space:]]'; then
  echo "syscall_faults: $tool is not static: its loader's own failures would count" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tracks=(a.mp3 b.m4a)
mkdir "$work/source"
for track in "${tracks[@]}"; do
  ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=330:duration=20 "$work/source/$track" ||
    skip "the ffmpeg tool cannot make $track"
done
earlier='earlier result'
folderof() { printf '%s/home/Library/Application Support/Kelmora Extension/TEMPFILES' "$1"; }

# A fresh home with the tracks and an earlier result in its working folder.
prepare() {
  local folder
  folder=$(folderof "$1")
  mkdir -p "$folder"
  for track in "${tracks[@]}"; do cp "$work/source/$track" "$folder/"; done
  printf '%s' "$earlier" >"$folder/decibelarrayFULL.json"
}

# Runs the tool in the home DIR, under strace with the further options when given; its streams,
# status and trace stay in DIR.
run() {
  local dir=$1
  shift
  local launcher=()
  [ $# -gt 0 ] && launcher=(strace -f -y -o "$dir/trace" "$@")
  # In braces with their own error output, so that the shell's note of a run killed on purpose
  # goes nowhere.
  {
    HOME="$dir/home" timeout -k 5 30 ${launcher[@]+"${launcher[@]}"} "$tool" 2 10 "${tracks[@]}" \
      </dev/null >"$dir/out" 2>"$dir/err"
  } 2>/dev/null
  echo $? >"$dir/status"
}

# The untraced run gives the result every complete run must write; the traced one, which calls
# the run makes and how often.
prepare "$work/plain"
run "$work/plain"
if [ "$(cat "$work/plain/status")" != 0 ]; then
  echo "syscall_faults: the run without faults failed: $(cat "$work/plain/err")" >&2
  exit 1
fi
expected="$work/expected.json"
cp "$(folderof "$work/plain")/decibelarrayFULL.json" "$expected"
prepare "$work/traced"
run "$work/traced" -e trace=all
counts=$(awk '{ sub(/^[0-9]+ +/, "") } match($0, /^[a-z0-9_]+\(/) { n[substr($0, 1, RLENGTH - 1)]++ }
  END { for (c in n) print c, n[c] }' "$work/traced/trace" | sort)

# The error each call is made to fail with, and the statuses that may follow it besides 0.
errorsof() {
  case $1 in
    # A full disk and a quota reach the run where it creates the result, as EIO where it reads.
    open | openat | openat2 | creat) echo "EACCES EMFILE EIO ENOSPC EDQUOT" ;;
    read | readv | pread64 | preadv) echo "EIO EINTR" ;;
    lseek) echo "EIO EINVAL" ;;  # EINVAL: a position the file system cannot have (a header's claim)
    close | fsync | fdatasync | getdents64 | ftruncate | rename | renameat | renameat2 | unlink | unlinkat | \
      fcntl) echo EIO ;;
    fstat | newfstatat | stat | lstat | statx | statfs | fstatfs) echo EIO ;;
    access | faccessat | readlink | readlinkat) echo ENOENT ;;
    write | writev | pwrite64) echo "ENOSPC EDQUOT EIO EINTR" ;;
    fchmod | fchown | fchmodat | fchownat) echo EPERM ;;
    mmap | munmap | mremap | madvise | mprotect | brk) echo ENOMEM ;;
    getrandom) echo ENOSYS ;;
    flock) echo ENOLCK ;;  # a file system without locks: the run goes on, leftovers are only kept
    ioctl) echo ENOTTY ;;
    *) ;;
  esac
}
statusesfor() {
  case $1 in
    EIO | ENOSPC | EDQUOT) echo 74 ;;
    EINVAL) echo 65 ;;  # a seek the demuxer needed: the track's fault, never the disk's
    ENOMEM | EMFILE) echo 70 ;;
    EACCES | EPERM) echo "73 77" ;;
    EINTR) ;;  # a read or write cut short by a signal is made again: the run must succeed
    ENOLCK) ;; # a file system without locks: the run goes on unlocked and must succeed
    *) echo "64 65 66 70 73 74 77" ;;
  esac
}

# Which occurrences of a call that happens N times are made to fail.
occurrences() {
  local n=$1 k
  if [ "$n" -le "$cap" ]; then seq 1 "$n"; return; fi
  seq 1 $((cap - 5))
  for k in 1 2 3 4 5; do echo $((cap - 5 + (n - cap + 5) * k / 5)); done
}

# injected LABEL INJECTION: one run in a fresh home under strace with the injection (of one
# call, named first); its status in $status, its folders in $dir.
injected() {
  label=$1 dir="$work/run"
  rm -rf "$dir"
  prepare "$dir"
  run "$dir" -e trace="${2%%:*}" -e inject="$2"
  status=$(cat "$dir/status")
}

runs=0 failures=0 swept=() passed_over=()
fail() {
  failures=$((failures + 1))
  echo "FAILED: $label: $*"
  echo "  error line: $(head -c 300 "$dir/err")"
}

# Checks the folder after a run that ended with STATUS.
check() {
  local status=$1 folder track present=() absent=() entries name ok
  folder=$(folderof "$dir")
  for track in "${tracks[@]}"; do
    if [ -e "$folder/$track" ] || [ -L "$folder/$track" ]; then
      if ! cmp -s "$folder/$track" "$work/source/$track"; then fail "$track was changed"; return; fi
      present+=("$track")
    else
      absent+=("$track")
    fi
  done
  entries=$(cd "$folder" && ls -A)
  for name in $entries; do
    case " decibelarrayFULL.json ${tracks[*]} " in
      *" $name "*) ;;
      *) fail "left behind: $name"; return ;;
    esac
  done
  if [ "$status" = 0 ]; then
    [ -s "$dir/out" ] || [ -s "$dir/err" ] && { fail "exit 0 with output: $(cat "$dir/out" "$dir/err")"; return; }
    cmp -s "$folder/decibelarrayFULL.json" "$expected" || { fail "exit 0 without the complete, correct result"; return; }
    for track in ${present[@]+"${present[@]}"}; do
      # Passed over only when examining its path failed, at removal.
      # The track is looked up in its opened folder, which strace -y shows as <path>.
      if ! grep 'INJECTED' "$dir/trace" | grep -E '(stat|statx|newfstatat)\(' | grep -qF "$folder>, \"$track\""; then
        fail "exit 0 with $track not removed"
        return
      fi
      passed_over+=("$label")
    done
    return
  fi
  ok=false
  allowedstatuses=$(statusesfor "$errno")
  for allowed in $allowedstatuses; do [ "$status" = "$allowed" ] && ok=true; done
  $ok || { fail "status $status, where $errno allows ${allowedstatuses:-only success}"; return; }
  [ -s "$dir/out" ] && { fail "standard output written"; return; }
  if [ "$(wc -l <"$dir/err")" != 1 ] || ! grep -q '^speaker-levels: error: ' "$dir/err"; then
    fail "not exactly one error line"
    return
  fi
  if [ "$(cat "$folder/decibelarrayFULL.json" 2>/dev/null)" = "$earlier" ]; then
    # Failed before the result was written: every track stays.
    [ ${#absent[@]} = 0 ] || fail "the earlier result stands, but ${absent[*]} was removed"
  elif cmp -s "$folder/decibelarrayFULL.json" "$expected"; then
    # Failed after the rename: the tracks before the failing one are gone, the rest stay.
    [ ${#present[@]} -gt 0 ] || { fail "failed, yet every track is gone"; return; }
    local order=(${absent[@]+"${absent[@]}"} "${present[@]}")
    [ "${order[*]}" = "${tracks[*]}" ] || fail "removed ${absent[*]} but kept ${present[*]}, not those before the failing one"
  else
    fail "the result is neither the earlier one nor the complete new one"
  fi
}

while read -r call n; do
  errors=$(errorsof "$call")
  [ -n "$errors" ] || continue
  swept+=("$call:$n")
  for errno in $errors; do
    for k in $(occurrences "$n"); do
      injected "$call #$k $errno" "$call:error=$errno:when=$k"
      runs=$((runs + 1))
      if [ "$status" = 124 ] || [ "$status" = 137 ]; then fail "hung"; continue; fi
      if [ "$status" -gt 128 ]; then fail "killed by signal $((status - 128))"; continue; fi
      check "$status"
    done
  done
done <<<"$counts"

# Checks the folder after a run killed on entering a call: a state the stages allow, as after a
# failure, with at most the dead run's own hidden file besides (named with its process id, and
# only while the earlier result stands: the rename takes it away); then a next run, which must
# remove that file and write the complete result. Once the killed run has begun removing the
# tracks, its result is already complete, and there is nothing to run again.
checkkilled() {
  local folder pid track present=() absent=() name hidden='' left
  folder=$(folderof "$dir")
  # Where the kill did not happen (the first execve is the tracer's own), the run is checked as any.
  grep -q '+++ killed by SIGKILL' "$dir/trace" || { check "$status"; return; }
  pid=$(awk '{ print $1; exit }' "$dir/trace")
  for track in "${tracks[@]}"; do
    if [ -e "$folder/$track" ]; then
      cmp -s "$folder/$track" "$work/source/$track" || { fail "$track was changed"; return; }
      present+=("$track")
    else
      absent+=("$track")
    fi
  done
  for name in $(cd "$folder" && ls -A); do
    case " decibelarrayFULL.json ${tracks[*]} " in *" $name "*) continue ;; esac
    if [ -z "$hidden" ] && [[ $name =~ ^\.decibelarrayFULL\.json\.$pid\.[0-9a-f]{16}\.part$ ]]; then
      hidden=$name
      continue
    fi
    fail "left behind: $name"
    return
  done
  if [ "$(cat "$folder/decibelarrayFULL.json" 2>/dev/null)" = "$earlier" ]; then
    [ ${#absent[@]} = 0 ] || { fail "the earlier result stands, but ${absent[*]} was removed"; return; }
  elif cmp -s "$folder/decibelarrayFULL.json" "$expected"; then
    [ -z "$hidden" ] || { fail "the hidden file $hidden stands beside the new result"; return; }
    local order=(${absent[@]+"${absent[@]}"} ${present[@]+"${present[@]}"})
    [ "${order[*]}" = "${tracks[*]}" ] || { fail "removed ${absent[*]} but kept ${present[*]}, not those before the last one removed"; return; }
    return
  else
    fail "the result is neither the earlier one nor the complete new one"
    return
  fi
  [ -n "$hidden" ] && recovered+=("$label")
  run "$dir"
  status=$(cat "$dir/status")
  [ "$status" = 0 ] || { fail "the next run exited $status"; return; }
  cmp -s "$folder/decibelarrayFULL.json" "$expected" || { fail "the next run did not write the complete, correct result"; return; }
  left=$(find "$folder" -mindepth 1 ! -name decibelarrayFULL.json)
  [ -z "$left" ] || fail "the next run left: $left"
}

# The run killed on entering each call it makes, at every occurrence (up to the cap, then the
# spread), whatever the call.
kills=0 recovered=()
while read -r call n; do
  for k in $(occurrences "$n"); do
    errno=
    injected "$call #$k killed" "$call:signal=KILL:when=$k"
    kills=$((kills + 1))
    checkkilled
  done
done <<<"$counts"

others=$(printf '%s\n' "$counts" | while read -r call n; do [ -n "$(errorsof "$call")" ] || printf '%s ' "$call:$n"; done)
echo "syscall_faults: calls swept (occurrences in a run): ${swept[*]}"
echo "syscall_faults: not swept (neither file nor memory calls): $others"
echo "syscall_faults: each call failed at every occurrence up to $cap; beyond, at the first $((cap - 5)) and five spread up to its last"
[ ${#passed_over[@]} = 0 ] || echo "syscall_faults: a track passed over at removal, as its path could not be examined: ${passed_over[*]}"
if [ "$failures" -gt 0 ]; then
  echo "syscall_faults: $failures of $runs runs with a failing call and $kills killed runs FAILED ($((SECONDS - started)) s)"
  exit 1
fi
echo "syscall_faults: all $runs runs with a failing call and all $kills killed on entering one ended as the run's stages allow, ${#recovered[@]} of them with a hidden file that the next run removed ($((SECONDS - started)) s)"
