#!/usr/bin/env bash
# Gets the upstream source of a library the self-contained build compiles in, from Debian's
# archive, checks it against a pinned SHA-256, and prints the folder it was unpacked into:
#
#   scripts/debian-source.sh PACKAGE VERSION SHA256 SUITE DEST
#
# e.g. mimalloc 3.6.0+ds (cmake/mimalloc.cmake holds its pin). As for FFmpeg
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
archive=${DEBIAN_ARCHIVE:-}
if [ -z "$archive" ] && [ -r /etc/os-release ]; then
  codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && printf '%s' "${VERSION_CODENAME:-}" || true)
  if [ -n "$codename" ]; then
    archive=$( (cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true) | awk -v suite="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      { types = uris = suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = " " substr($i, 7) " "
          if ($i ~ /^URIs:/) uris = substr($i, 6)
          if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
        }
        if (types ~ / deb / && suites ~ (" " suite " ")) { split(uris, u, " "); print u[1]; exit } }')
    if [ -z "$archive" ]; then
      archive=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
        sed -E 's/\[[^]]*\]//' | awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2; exit }')
    fi
  fi
fi
[ -n "$archive" ] || die "no Debian archive configured here to fetch $package from: set DEBIAN_ARCHIVE to one"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || die "Debian's archive keyring ($keyring) is missing: install debian-archive-keyring"

apt="$dest/apt"
rm -rf "$apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$archive" "$suite" >"$apt/sources.list"
apt_options=(-q -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
log "reading the $suite index of Debian's archive"
apt-get "${apt_options[@]}" update >&2 || die "could not read the $suite index of Debian's archive"

showsrc=$(apt-cache "${apt_options[@]}" showsrc "$package" 2>/dev/null)
directory=$(printf '%s\n' "$showsrc" | sed -n 's/^Directory: //p' | head -1)
indexed=$(printf '%s\n' "$showsrc" | awk -v f="$tarball" '/^Checksums-Sha256:/ { on = 1; next }
  /^[^ ]/ { on = 0 } on && $3 == f { print $1; exit }')
[ -n "$directory" ] && [ -n "$indexed" ] ||
  die "$package $upstream is no longer in Debian's $suite ($tarball is not listed)"
[ "$indexed" = "$sha256" ] || die "Debian's $suite lists $tarball with SHA-256 $indexed, not the pinned $sha256"
log "fetching $tarball"
rm -rf "$folder" "$dest/$tarball"
/usr/lib/apt/apt-helper "${apt_options[@]}" download-file "${archive%/}/$directory/$tarball" \
  "$dest/$tarball" "SHA256:$indexed" >&2 || die "could not fetch $tarball"
tarball_ok || die "$tarball has SHA-256 $(sha256sum "$dest/$tarball" | cut -d' ' -f1), not the pinned $sha256"

# The tarball holds one top folder, whatever its name; it becomes PACKAGE-VERSION.
staging="$dest/.unpacking"
rm -rf "$staging"
mkdir -p "$staging"
tar --no-same-owner --no-same-permissions -xJf "$dest/$tarball" -C "$staging"
top=("$staging"/*)
[ ${#top[@]} -eq 1 ] && [ -d "${top[0]}" ] || die "$tarball does not hold one top folder"
mv "${top[0]}" "$folder"
rm -rf "$staging"
printf '%s, SHA-256 %s, from Debian %s\n' "$tarball" "$sha256" "$suite" >"$folder/.speaker-levels-package"
printf '%s\n' "$folder"
