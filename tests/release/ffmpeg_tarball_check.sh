#!/usr/bin/env bash
# Plants wrong FFmpeg tarballs where the self-contained build takes its source, and checks that
# the build refuses every one that claims to be the pinned release, under FFmpeg's name or
# Debian's, before it could reach FFmpeg's configure. Offline, and nothing is built.
#
# usage: ffmpeg_tarball_check.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake=${1:?usage: ffmpeg_tarball_check.sh CMAKE SOURCE_DIR}
source_dir=${2:?usage: ffmpeg_tarball_check.sh CMAKE SOURCE_DIR}
pin=$(sed -n 's/^pinned_upstream=//p' "$source_dir/scripts/ffmpeg-source.sh")
pinned_sha256=$(sed -n 's/^pinned_sha256=//p' "$source_dir/scripts/ffmpeg-source.sh")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
bad() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A few bytes that are not the pinned release, under NAME; prints the path.
plant() {
  mkdir -p "$work/$1"
  printf 'not FFmpeg %s\n' "$1" >"$work/$1/$2"
  printf '%s\n' "$work/$1/$2"
}

# check CASE NAME WANTED OUTCOME: the tarball check on a planted NAME given the hash WANTED (- for
# none) must end in OUTCOME: "refused", "pinned" (checked against the pin), "own" (against its own
# hash, as asked), or "unchecked".
check() {
  local case=$1 name=$2 wanted=$3 outcome=$4 tarball own status=0 said
  tarball=$(plant "$case" "$name")
  own=$(sha256sum "$tarball" | cut -d' ' -f1)
  [ "$wanted" = own ] && wanted=$own
  [ "$wanted" = - ] && wanted=""
  said=$("$cmake" -DTARBALL="$tarball" -DWANTED="$wanted" -P "$source_dir/tests/release/tarball_hash.cmake" 2>&1) ||
    status=$?
  said=$(printf '%s' "$said" | tr -s ' \n' '  ')  # CMake wraps its messages
  case $outcome in
    refused)
      [ $status -ne 0 ] && [[ $said == *"has SHA-256 $own, not the "*" it must have"* ]] ||
        bad "$case: $name was not refused (status $status): $said" ;;
    pinned) [[ $status -eq 0 && $said == *"checked against: $pinned_sha256"* ]] || bad "$case: $said" ;;
    own) [[ $status -eq 0 && $said == *"checked against: $own"* ]] || bad "$case: $said" ;;
    unchecked) [[ $status -eq 0 && $said == *"checked against: none"* ]] || bad "$case: $said" ;;
  esac
}

check debian-name "ffmpeg_$pin.orig.tar.xz" - refused
check ffmpeg-name "ffmpeg-$pin.tar.xz" - refused
check other-name-wrong-hash "ffmpeg-mine.tar.xz" 0000000000000000000000000000000000000000000000000000000000000000 refused
check other-name-own-hash "ffmpeg-mine.tar.xz" own own
check pinned-name-own-hash "ffmpeg_$pin.orig.tar.xz" own own
check other-name-no-hash "ffmpeg-mine.tar.xz" - unchecked
check other-release "ffmpeg-$pin.1.tar.xz" - unchecked

# The same refusal when the whole project is configured for the self-contained build, as
# scripts/release.sh does with a tarball in FFMPEG_SOURCE: it stops there, naming the tarball.
tarball=$(plant configure "ffmpeg_$pin.orig.tar.xz")
status=0
said=$(FFMPEG_SOURCE="$tarball" "$cmake" -S "$source_dir" -B "$work/build" -DSPEAKER_LEVELS_STATIC_FFMPEG=ON \
  -DSPEAKER_LEVELS_TESTS=OFF 2>&1) || status=$?
said=$(printf '%s' "$said" | tr -s ' \n' '  ')
[ $status -ne 0 ] && [[ $said == *"$tarball has SHA-256 "*", not the $pinned_sha256 it must have"* ]] ||
  bad "configure: the project took $tarball (status $status): $said"

[ $failures -eq 0 ] || exit 1
echo "ffmpeg_tarball_check: every wrong tarball claiming to be FFmpeg $pin is refused"
