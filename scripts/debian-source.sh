#!/usr/bin/env bash
# Gets the upstream source of a library the self-contained build compiles in, from Debian's
# archive, checks it against a pinned SHA-256, and prints the folder it was unpacked into:
#
#   scripts/debian-source.sh PACKAGE VERSION SHA256 SUITE DEST
#
# e.g. mimalloc 2.0.9+ds (cmake/mimalloc.cmake holds its pin). As for FFmpeg
# (scripts/ffmpeg-source.sh): package lists of our own (DEST/apt/) naming only SUITE's source
# entries, so the machine's sources and lists stay as they are and nothing needs root; apt takes
# the index only when Debian's archive key signed it and fetches the tarball only with the
# SHA-256 that index lists; that must be the pinned one. Debian's patches are not applied. The
# archive is the one this Debian machine uses, or DEBIAN_ARCHIVE. A folder fetched earlier is
# reused while its tarball still has the pinned SHA-256.
set -euo pipefail

log() { printf 'debian-source: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

[ $# -eq 5 ] || die "usage: debian-source.sh PACKAGE VERSION SHA256 SUITE DEST"
package=$1 upstream=$2 sha256=$3 suite=$4 dest=$5
tarball="${package}_$upstream.orig.tar.xz"
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
folder="$dest/$package-$upstream"

tarball_ok() {
  [ -f "$dest/$tarball" ] && printf '%s  %s\n' "$sha256" "$dest/$tarball" | sha256sum --check --quiet --strict >/dev/null 2>&1
}
if [ -d "$folder" ] && [ -f "$folder/.speaker-levels-package" ] && tarball_ok; then
  printf '%s\n' "$folder"
  exit 0
fi

command -v apt-get >/dev/null || die "no apt-get here to fetch $package $upstream"
. "$(dirname "${BASH_SOURCE[0]}")/debian-archive.sh"
archive=$(debian_archive_address)
[ -n "$archive" ] || die "no Debian archive configured here to fetch $package from: set DEBIAN_ARCHIVE to one"
keyring=${DEBIAN_ARCHIVE_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}
[ -r "$keyring" ] || die "Debian's archive keyring ($keyring) is missing: install debian-archive-keyring"

debian_read_index "$archive" "$keyring" "$suite" "$dest/apt"

showsrc=$(apt-cache "${apt_options[@]}" showsrc "$package" 2>/dev/null)
directory=$(printf '%s\n' "$showsrc" | sed -n 's/^Directory: //p' | head -1)
indexed=$(debian_indexed_sha256 "$showsrc" "$tarball")
[ -n "$directory" ] && [ -n "$indexed" ] ||
  die "$package $upstream is no longer in Debian's $suite ($tarball is not listed)"
[ "$indexed" = "$sha256" ] || die "Debian's $suite lists $tarball with SHA-256 $indexed, not the pinned $sha256"
log "fetching $tarball"
rm -rf "$folder" "$dest/$tarball"
debian_fetch "$archive" "$directory" "$tarball" "$indexed" "$dest"
debian_unpack "$dest/$tarball" "$folder"
printf '%s, SHA-256 %s, from Debian %s\n' "$tarball" "$sha256" "$suite" >"$folder/.speaker-levels-package"
printf '%s\n' "$folder"
