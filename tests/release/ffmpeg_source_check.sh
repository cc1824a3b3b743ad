#!/usr/bin/env bash
# Runs scripts/ffmpeg-source.sh against a planted Debian archive, offline: an index of our own,
# signed by a key made here, listing a tarball that is not the pinned release. The script must
# fetch and reuse what the index vouches for when asked for an unpinned release, and refuse, in
# the pinned case, an index that lists another hash than the pin and a folder whose tarball is
# not the pinned file.
#
# usage: ffmpeg_source_check.sh SOURCE_DIR
# Exits 77 (the skip code CTest is told about) without apt, gpg or xz, except in CI (CI=true),
# where that fails.
set -euo pipefail
source_dir=${1:?usage: ffmpeg_source_check.sh SOURCE_DIR}
script="$source_dir/scripts/ffmpeg-source.sh"

for tool in apt-get apt-cache /usr/lib/apt/apt-helper gpg xz; do
  command -v "$tool" >/dev/null && continue
  if [ "${CI:-}" = true ]; then
    echo "ffmpeg_source_check: $tool is missing (CI=true: failing instead of skipping)" >&2
    exit 1
  fi
  echo "ffmpeg_source_check: $tool is missing, skipping" >&2
  exit 77
done

pin=$(sed -n 's/^pinned_upstream=//p' "$script")
pinned_sha256=$(sed -n 's/^pinned_sha256=//p' "$script")
tarball="ffmpeg_$pin.orig.tar.xz"

work=$(mktemp -d)
export GNUPGHOME="$work/gnupg"
trap 'gpgconf --kill gpg-agent >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -m 700 "$GNUPGHOME"
failures=0
bad() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# newkey NAME: a new signing key, its public half alone in the keyring NAME.gpg.
newkey() {
  gpg --batch --quiet --passphrase '' --quick-gen-key "$1 <$1@example.invalid>" ed25519 sign never
  gpg --batch --export "$1@example.invalid" >"$work/$1.gpg"
}

# The planted archive: suite sid, one source package ffmpeg whose orig tarball holds a folder
# that looks like FFmpeg's source (configure and libavformat/avformat.h), and nothing more.
archive="$work/archive"
pool="$archive/pool/main/f/ffmpeg"
mkdir -p "$pool" "$archive/dists/sid/main/source" "$work/src/ffmpeg-$pin/libavformat"
printf '#!/bin/sh\n' >"$work/src/ffmpeg-$pin/configure"
: >"$work/src/ffmpeg-$pin/libavformat/avformat.h"
tar -cJf "$pool/$tarball" -C "$work/src" "ffmpeg-$pin"
planted_sha256=$(sha256sum "$pool/$tarball" | cut -d' ' -f1)
size=$(wc -c <"$pool/$tarball")
cat >"$archive/dists/sid/main/source/Sources" <<EOF
Package: ffmpeg
Binary: ffmpeg
Version: 7:$pin-1
Maintainer: nobody <nobody@example.invalid>
Architecture: any
Format: 3.0 (quilt)
Directory: pool/main/f/ffmpeg
Files:
 $(md5sum "$pool/$tarball" | cut -d' ' -f1) $size $tarball
Checksums-Sha256:
 $planted_sha256 $size $tarball
EOF
xz -k "$archive/dists/sid/main/source/Sources"
(
  cd "$archive/dists/sid"
  printf 'Origin: planted\nSuite: sid\nCodename: sid\nDate: %s\nComponents: main\nSHA256:\n' "$(LC_ALL=C date -Ru)"
  for file in main/source/Sources main/source/Sources.xz; do
    printf ' %s %s %s\n' "$(sha256sum "$file" | cut -d' ' -f1)" "$(wc -c <"$file")" "$file"
  done
) >"$work/Release"
newkey planted
newkey stranger
gpg --batch --quiet --local-user planted@example.invalid --clearsign -o "$archive/dists/sid/InRelease" "$work/Release"

# run DEST KEYRING [SUITE UPSTREAM]: the script against the planted archive; sets status, out
# (what it printed: the folder) and log (what it said, on one line).
run() {
  local dest=$1 keyring=$2
  shift 2
  status=0
  out=$(DEBIAN_ARCHIVE="file:$archive" DEBIAN_ARCHIVE_KEYRING="$work/$keyring.gpg" "$script" "$work/$dest" "$@" \
    2>"$work/log") || status=$?
  log=$(tr '\n' ' ' <"$work/log")
}

# Asked for this release as an unpinned one, the script takes what the signed index lists, and
# reuses it next time.
run fetched planted sid "$pin"
[ $status -eq 0 ] && [ "$out" = "$work/fetched/ffmpeg-$pin" ] && [ -f "$out/configure" ] ||
  bad "unpinned: the planted release was not fetched (status $status): $log"
run fetched planted sid "$pin"
[ $status -eq 0 ] && [[ $log == *"reusing $work/fetched/ffmpeg-$pin"* ]] ||
  bad "unpinned: the fetched folder was not reused (status $status): $log"

# One byte appended to the tarball it was unpacked from: the folder is not reused, and the
# tarball is fetched again. (From an archive on the file system apt links the tarball rather than
# copying it, so the longer tarball is a file of its own, which leaves the archive as it is.)
{ cat "$work/fetched/$tarball"; printf 'x'; } >"$work/longer"
mv "$work/longer" "$work/fetched/$tarball"
run fetched planted sid "$pin"
[ $status -eq 0 ] && [[ $log != *reusing* && $log == *"fetching $tarball"* ]] &&
  [ "$(sha256sum "$work/fetched/$tarball" | cut -d' ' -f1)" = "$planted_sha256" ] ||
  bad "unpinned: a folder whose tarball has a byte appended was reused (status $status): $log"

# An index signed by another key than the keyring's is refused.
run stranger stranger sid "$pin"
[ $status -ne 0 ] && [ -z "$out" ] && [[ $log == *"could not read the sid index"* ]] ||
  bad "an index signed by a stranger was read (status $status): $log"

# The pinned release: the folder fetched above is a complete one, but its tarball is not the
# pinned file, so it is not reused; and the index, which lists that tarball with its own hash,
# is refused for not listing the pinned one.
run fetched planted
[[ $log != *reusing* ]] || bad "pinned: a folder whose tarball is not the pinned file was reused: $log"
[ $status -ne 0 ] && [ -z "$out" ] &&
  [[ $log == *"lists $tarball with SHA-256 $planted_sha256, not the pinned $pinned_sha256"* ]] ||
  bad "pinned: an index listing another hash than the pin was taken (status $status): $log"

[ $failures -eq 0 ] || exit 1
echo "ffmpeg_source_check: the planted archive's FFmpeg $pin is fetched unpinned and refused pinned"
