#!/usr/bin/env bash
# Two runs on one folder, the second in a process namespace of its own (a container beside the
# host, two pods on one volume), where the first run's process id means nothing: the second takes
# any unlocked hidden file of the first for a killed run's leftover. The first run is held (by
# strace) on entering a call while its hidden file exists, and the second runs to its end in the
# meantime:
#   - held before its lock (flock): the second may remove the file; the first must notice and
#     write its result all the same;
#   - held after it (fsync): the lock must keep the second away from the file.
# Both runs must exit 0 with their tracks removed, the first run's result must stand (it renames
# last), and nothing else may be left in the folder. Then a run held before its lock has its
# hidden file swapped for another (see below).
#
#   leftover_race_test.sh TOOL
#
# It needs root (for unshare --pid), strace and a tool that strace may trace; without them it is
# skipped (exit 77), except in CI (CI=true), where that fails it.
set -u
tool=$1

skip() {
  if [ "${CI:-}" = true ]; then echo "leftover_race: FAILED: $*"; exit 1; fi
  echo "leftover_race: skipped: $*"
  exit 77
}
command -v strace >/dev/null || skip "strace is missing"
strace -o /dev/null true 2>/dev/null || skip "strace may not trace here"
unshare --pid --fork true 2>/dev/null || skip "no new process namespace may be made here (not root?)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A mono 16-bit WAV at 8 kHz of N samples, each the two bytes given (little-endian).
le() { local v=$1 n=$2; while [ "$n" -gt 0 ]; do printf '%b' "\\x$(printf %02x $((v & 255)))"; v=$((v >> 8)); n=$((n - 1)); done; }
wav() {
  local path=$1 samples=$2 sample=$3 bytes=$(($2 * 2)) i
  {
    printf RIFF; le $((36 + bytes)) 4; printf 'WAVEfmt '; le 16 4; le 1 2; le 1 2; le 8000 4; le 16000 4; le 2 2
    le 16 2; printf data; le "$bytes" 4
    for ((i = 0; i < samples; i++)); do printf '%b' "$sample"; done
  } >"$path"
}
# One second of 4096 (-18.0618 dBFS in every window) for the first run, half a second of silence
# for the second.
first='{"speaker1info":[-18.0618, -18.0618, -18.0618, -18.0618, -18.0618, -18.0618, -18.0618, -18.0618, -18.0618, -18.0618]}'

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED: held at $call: $*"
}

for call in flock fsync; do
  home="$work/$call"
  folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
  mkdir -p "$folder"
  wav "$folder/a.wav" 8000 '\x00\x10'
  wav "$folder/b.wav" 4000 '\x00\x00'
  # LeakSanitizer cannot work under ptrace: the held run goes without it in a sanitizer build.
  HOME="$home" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:delay_enter=3000000:when=1" \
    "$tool" 1 10 a.wav </dev/null >"$work/first.out" 2>"$work/first.err" &
  held=$!
  for ((i = 0; i < 200; i++)); do
    compgen -G "$folder/.decibelarrayFULL.json.*.part" >/dev/null && break
    sleep 0.02
  done
  HOME="$home" unshare --pid --fork "$tool" 1 10 b.wav </dev/null >"$work/second.out" 2>"$work/second.err"
  second=$?
  kill -0 "$held" 2>/dev/null || fail "the first run was not held while the second ran"
  wait "$held"
  first_status=$?
  [ "$first_status" = 0 ] || fail "the first run exited $first_status: $(cat "$work/first.err")"
  [ "$second" = 0 ] || fail "the second run exited $second: $(cat "$work/second.err")"
  [ "$(cat "$folder/decibelarrayFULL.json" 2>/dev/null)" = "$first" ] || fail "the first run's result does not stand"
  left=$(find "$folder" -mindepth 1 ! -name decibelarrayFULL.json)
  [ -z "$left" ] || fail "left in the folder: $left"
done

# Held before its lock again, but its hidden file is replaced by another file of the same name (as
# another run could have made after taking the first for a leftover): the run must see that the
# name no longer leads to the file it opened and start again under a new name, or the other file
# would become its result. The other file stays, the other run's to remove.
call="flock, its file swapped"
home="$work/swapped"
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
mkdir -p "$folder"
wav "$folder/a.wav" 8000 '\x00\x10'
HOME="$home" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq -o /dev/null -e trace=flock -e inject="flock:delay_enter=3000000:when=1" \
  "$tool" 1 10 a.wav </dev/null >"$work/first.out" 2>"$work/first.err" &
held=$!
hidden=
for ((i = 0; i < 200; i++)); do
  hidden=$(compgen -G "$folder/.decibelarrayFULL.json.*.part") && break
  sleep 0.02
done
if [ -n "$hidden" ]; then
  printf 'planted' >"$folder/planted"
  mv -f "$folder/planted" "$hidden"
else
  fail "no hidden file to swap"
fi
wait "$held"
first_status=$?
[ "$first_status" = 0 ] || fail "the run exited $first_status: $(cat "$work/first.err")"
[ "$(cat "$folder/decibelarrayFULL.json" 2>/dev/null)" = "$first" ] || fail "the run's result does not stand: $(head -c 80 "$folder/decibelarrayFULL.json")"
left=$(find "$folder" -mindepth 1 ! -name decibelarrayFULL.json)
[ "$left" = "$hidden" ] || fail "left in the folder: $left (expected the swapped-in file alone)"

if [ "$failures" -gt 0 ]; then
  echo "leftover_race: $failures FAILED"
  exit 1
fi
echo "leftover_race: both runs kept their results, the first held before and after its lock; a swapped hidden file was not taken"
