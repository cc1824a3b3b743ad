#!/usr/bin/env bash
# A run held by strace at one system call while the folder changes around it, then let go:
#   - in place: the result's path is a symbolic link, and the held run has just cut what it leads
#     to (ftruncate) when a second run writes there in place too. The held run's text is the
#     shorter one: without a lock it would be written over the start of the second's, leaving
#     one JSON text made of both. The second run must wait, and its complete text must stand.
#   - folder swapped: the held run has made its hidden file (its lock, flock) when its working
#     folder is renamed and another folder put at its path. The run must write, rename and
#     flush its result in the folder it holds, and remove its tracks there: the other folder's
#     result and tracks stay as they were.
#
#   held_run_test.sh TOOL
#
# It needs strace and a tool that strace may trace; without them it is skipped (exit 77), except
# in CI (CI=true), where that fails it.
set -u
tool=$1

skip() {
  if [ "${CI:-}" = true ]; then echo "held_run: FAILED: $*"; exit 1; fi
  echo "held_run: skipped: $*"
  exit 77
}
command -v strace >/dev/null || skip "strace is missing"
strace -o /dev/null true 2>/dev/null || skip "strace may not trace here"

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
# The result of one speaker whose track is N seconds of 4096 at 10 windows a second.
resultof() {
  local n=$(($1 * 10)) list='' i
  for ((i = 0; i < n; i++)); do list+="${list:+, }-18.0618"; done
  printf '{"speaker1info":[%s]}' "$list"
}

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED: $case: $*"
}

# Starts the tool in HOME=$1 under strace, held for 3 s on the first call $2 (entering it, or on
# its way out with exit), with the further arguments; its pid in $held.
starthold() {
  local home=$1 call=$2 when=$3
  shift 3
  # LeakSanitizer cannot work under ptrace: the held run goes without it in a sanitizer build.
  HOME="$home" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq -o /dev/null -e trace="$call" \
    -e inject="$call:delay_$when=3000000:when=1" "$tool" "$@" </dev/null >"$work/held.out" 2>"$work/held.err" &
  held=$!
}
# Waits (at most 4 s) until the test command given holds.
waitfor() {
  local i
  for ((i = 0; i < 200; i++)); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}
nonempty() { [ -s "$1" ]; }
empty() { [ -e "$1" ] && [ ! -s "$1" ]; }

case='in place'
home="$work/inplace"
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
mkdir -p "$folder"
wav "$folder/a.wav" 8000 '\x00\x10'
wav "$folder/b.wav" 24000 '\x00\x10'
printf 'earlier result' >"$home/elsewhere.json"
ln -s "$home/elsewhere.json" "$folder/decibelarrayFULL.json"
starthold "$home" ftruncate exit 1 10 a.wav
waitfor empty "$home/elsewhere.json" || fail "the held run did not cut the result"
HOME="$home" "$tool" 1 10 b.wav </dev/null >"$work/second.out" 2>"$work/second.err"
second=$?
wait "$held"
first=$?
[ "$first" = 0 ] || fail "the held run exited $first: $(cat "$work/held.err")"
[ "$second" = 0 ] || fail "the second run exited $second: $(cat "$work/second.err")"
[ "$(cat "$home/elsewhere.json")" = "$(resultof 3)" ] ||
  fail "not the second run's complete text: $(head -c 120 "$home/elsewhere.json")"
[ -L "$folder/decibelarrayFULL.json" ] || fail "the link is gone"

case='folder swapped'
home="$work/swapped"
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
mkdir -p "$folder"
wav "$folder/a.wav" 8000 '\x00\x10'
printf 'earlier result' >"$folder/decibelarrayFULL.json"
starthold "$home" flock enter 1 10 a.wav
waitfor compgen -G "$folder/.decibelarrayFULL.json.*.part" >/dev/null || fail "the held run made no hidden file"
mv "$folder" "$folder.moved"
mkdir "$folder"
wav "$folder/a.wav" 4000 '\x00\x00'
printf 'other result' >"$folder/decibelarrayFULL.json"
cp "$folder/a.wav" "$work/other.wav"
wait "$held"
first=$?
[ "$first" = 0 ] || fail "the run exited $first: $(cat "$work/held.err")"
[ "$(cat "$folder.moved/decibelarrayFULL.json")" = "$(resultof 1)" ] || fail "the result is not in the folder the run held"
[ -z "$(find "$folder.moved" -mindepth 1 ! -name decibelarrayFULL.json)" ] ||
  fail "left in the folder the run held: $(ls -A "$folder.moved")"
[ "$(cat "$folder/decibelarrayFULL.json")" = 'other result' ] || fail "the other folder's result was replaced"
cmp -s "$folder/a.wav" "$work/other.wav" || fail "the other folder's track was removed or changed"
[ "$(ls -A "$folder" | wc -l)" = 2 ] || fail "the other folder holds more: $(ls -A "$folder")"

if [ "$failures" -gt 0 ]; then
  echo "held_run: $failures FAILED"
  exit 1
fi
echo "held_run: the run written in place waited for the other, and the swapped folder's run kept to its own"
