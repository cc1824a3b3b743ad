#!/usr/bin/env bash
# Gets the source of the FFmpeg release the self-contained build carries, and prints the folder
# it was unpacked into.
#
#   scripts/ffmpeg-source.sh DEST                  the pinned release (below)
#   scripts/ffmpeg-source.sh DEST SUITE UPSTREAM   another release, e.g. bookworm 5.1.9, for trying
#                                                  the build against it (scripts/ffmpeg-matrix.sh)
#
# The pin: FFmpeg 9.0.2, the newest release line with which the whole test suite passes (from 9.0
# on, FFmpeg also trims the end padding of AAC in MP4, so such a track reads its exact length).
# It is pinned by its upstream version and by the SHA-256 of the release tarball, which is the
# same file on every system: Debian's ffmpeg_9.0.2.orig.tar.xz is FFmpeg's own signed
# ffmpeg-9.0.2.tar.xz (the source package carries FFmpeg's signature of it, .orig.tar.xz.asc,
# which holds only for those exact bytes), so a macOS build that downloads that tarball from
# FFmpeg builds the same source, and CMake checks it against the same hash.
pinned_upstream=9.0.2
pinned_sha256=8c3850283eb25fa026482078a04051e0be17347b09ef81a0849bec15a96e002e
pinned_suite=sid
#
# Where from: Debian's archive, through package lists of our own (DEST/apt/: a sources list
# naming only that suite's source entries, its own lists and cache), so the machine's package
# sources and lists stay as they are and nothing needs root. The archive's address is the one
# this Debian machine already uses for its own release; elsewhere (Ubuntu, say) set
# DEBIAN_ARCHIVE to a Debian archive's address. DEBIAN_ARCHIVE_KEYRING names the keyring whose key
# must have signed that archive's index (Debian's own by default): for a mirror signed by its
# keeper, or the offline test's planted archive. Whatever the archive, the tarball must still
# have the pinned hash.
#
# What is checked: apt accepts the suite's index only when Debian's archive key signed it, and
# only downloads files whose hashes that index lists; the tarball's SHA-256 must then be the
# pinned one. Debian's own patches are not applied: the tarball alone is unpacked, as on macOS.
# Debian's moving suites replace a version when a newer one arrives; when the pinned one is gone
# this stops with one line, and FFMPEG_SOURCE (a tarball or folder) is the way round. An
# unpinned source is never built unasked. A folder fetched earlier is reused once its tarball
# checks out again.
set -euo pipefail

log() { printf 'ffmpeg-source: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

dest=${1:?usage: ffmpeg-source.sh DEST [SUITE UPSTREAM]}
if [ $# -ge 3 ]; then
  suite=$2 upstream=$3 sha256=""  # trusted as far as the signed index goes
else
  suite=$pinned_suite upstream=$pinned_upstream sha256=$pinned_sha256
fi
tarball="ffmpeg_$upstream.orig.tar.xz"

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
folder="$dest/ffmpeg-$upstream"
marker="$folder/.speaker-levels-package"

tarball_ok() {
  [ -f "$dest/$tarball" ] || return 1
  if [ -n "$sha256" ]; then
    printf '%s  %s\n' "$sha256" "$dest/$tarball" | sha256sum --check --quiet --strict >/dev/null 2>&1
  else
    [ -f "$marker" ] && grep -q "SHA-256 $(sha256sum "$dest/$tarball" | cut -d' ' -f1)" "$marker"
  fi
}

if [ -f "$folder/configure" ] && [ -f "$marker" ] && tarball_ok; then
  log "reusing $folder"
  printf '%s\n' "$folder"
  exit 0
fi

command -v apt-get >/dev/null ||
  die "no apt-get here to fetch FFmpeg $upstream: pass its source as FFMPEG_SOURCE (tarball or folder)"

# The Debian archive this machine already uses: the entry for its own release, in either format
# of source list.
. "$(dirname "${BASH_SOURCE[0]}")/debian-archive.sh"
archive=$(debian_archive_address)
[ -n "$archive" ] ||
  die "no Debian archive configured here to fetch FFmpeg $upstream from: set DEBIAN_ARCHIVE to one, or pass the source as FFMPEG_SOURCE"
keyring=${DEBIAN_ARCHIVE_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}
[ -r "$keyring" ] || die "the archive keyring $keyring is missing: install debian-archive-keyring, or pass the source as FFMPEG_SOURCE"

debian_read_index "$archive" "$keyring" "$suite" "$dest/apt"

version=$(apt-cache "${apt_options[@]}" showsrc ffmpeg 2>/dev/null | sed -n 's/^Version: //p' |
  awk -v up="$upstream" '{ v = $0; sub(/^[0-9]+:/, "", v); sub(/-[^-]*$/, "", v); if (v == up) print }' |
  sort -V | tail -1)
[ -n "$version" ] ||
  die "FFmpeg $upstream is no longer in Debian's $suite: pass its source (ffmpeg-$upstream.tar.xz${sha256:+, SHA-256 $sha256}) as FFMPEG_SOURCE"

# Only the tarball is fetched, by apt's own downloader, which checks it against the SHA-256 that
# the signed index lists for it.
showsrc=$(apt-cache "${apt_options[@]}" showsrc ffmpeg 2>/dev/null |
  awk -v v="$version" '/^Version: / { on = ($2 == v) } on')
directory=$(printf '%s\n' "$showsrc" | sed -n 's/^Directory: //p' | head -1)
indexed=$(debian_indexed_sha256 "$showsrc" "$tarball")
[ -n "$directory" ] && [ -n "$indexed" ] || die "the $suite index lists no $tarball for ffmpeg $version"
if [ -n "$sha256" ] && [ "$indexed" != "$sha256" ]; then
  die "Debian's $suite lists $tarball with SHA-256 $indexed, not the pinned $sha256"
fi
log "fetching $tarball (Debian's source package ffmpeg $version)"
rm -rf "$folder" "$dest/$tarball"
debian_fetch "$archive" "$directory" "$tarball" "$indexed" "$dest"
debian_unpack "$dest/$tarball" "$folder"
[ -f "$folder/configure" ] && [ -f "$folder/libavformat/avformat.h" ] || {
  rm -rf "$folder"
  die "$tarball does not hold FFmpeg's source"
}
printf '%s, SHA-256 %s, from the Debian source package ffmpeg %s\n' \
  "$tarball" "$indexed" "$version" >"$marker"
printf '%s\n' "$folder"
