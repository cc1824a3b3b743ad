#!/usr/bin/env bash
# Gets FFmpeg's source from the package manager, for the self-contained build, and prints the
# folder it was unpacked into.
#
#   scripts/ffmpeg-source.sh DEST
#
# Debian and Ubuntu: the source package of the FFmpeg that is installed (or, when none is, the
# newest the configured suites offer), so the self-contained binary decodes with the same FFmpeg
# release as the system build. When the configured suites have no source entries, deb-src entries
# for exactly those suites are added in a file of their own and the index is updated.
#
# What is checked before use: apt only accepts the source package's description (.dsc) when its
# hash is in the suite's signed index, and dpkg-source only unpacks the tarballs whose sizes and
# hashes the description lists. When the unpacked folder is reused later, the tarballs are
# checked against the description again.
#
# macOS has no source package. There, download a release tarball and its signature from
# FFmpeg's own release page (the same 5.1 release line), check the signature with FFmpeg's
# release key (gpg --verify ffmpeg-5.1.x.tar.xz.asc), and pass the tarball as FFMPEG_SOURCE;
# or let Homebrew fetch the source it checks by hash (brew fetch --build-from-source ffmpeg,
# then FFMPEG_SOURCE=$(brew --cache --build-from-source ffmpeg)), which is Homebrew's current
# FFmpeg release rather than 5.1. Both need nasm (brew install nasm).
set -euo pipefail

dest=${1:?usage: ffmpeg-source.sh DEST}
log() { printf 'ffmpeg-source: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

command -v apt-get >/dev/null || die "no apt-get here: pass FFmpeg's source as FFMPEG_SOURCE (a tarball or folder)"
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if ! command -v dpkg-source >/dev/null; then
  log "installing dpkg-dev (for dpkg-source)"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q dpkg-dev >&2
fi

# deb-src entries for the suites already configured, in a file of our own so the system's own
# files stay as they are. Both source list formats are read: deb822 (.sources) and one-line.
add_source_entries() {
  local list=/etc/apt/sources.list.d/speaker-levels-deb-src
  local stanzas lines
  # (Either kind of file may be missing altogether.)
  stanzas=$( (cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true) | awk '
    BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Types:[^\n]*deb/ && !/(^|\n)Types:[^\n]*deb-src/ {
      sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
    }')
  lines=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
          sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p')
  [ -n "$stanzas$lines" ] || die "no deb entries found to derive deb-src entries from"
  if [ -n "$stanzas" ]; then printf '%s' "$stanzas" | as_root tee "$list.sources" >/dev/null; fi
  if [ -n "$lines" ]; then printf '%s\n' "$lines" | as_root tee "$list.list" >/dev/null; fi
  log "added deb-src entries for the configured suites ($list.*); updating the package index"
  as_root apt-get update -q >&2
}

if [ -z "$(apt-cache showsrc ffmpeg 2>/dev/null)" ]; then add_source_entries; fi
[ -n "$(apt-cache showsrc ffmpeg 2>/dev/null)" ] || die "the package index offers no source of ffmpeg"

# The source of the installed FFmpeg when there is one, so both builds decode alike.
version=$(dpkg-query -W -f='${source:Version}' libavcodec-dev 2>/dev/null || true)
if [ -z "$version" ] || ! apt-cache showsrc ffmpeg | grep -qx "Version: $version"; then
  version=$(apt-cache showsrc ffmpeg | sed -n 's/^Version: //p' | sort -V | tail -1)
fi
upstream=${version#*:}
upstream=${upstream%-*}
dsc="ffmpeg_${version#*:}.dsc"  # in $dest

# The tarballs listed in the description must still be the ones it names.
check_tarballs() {
  [ -f "$dest/$dsc" ] || return 1
  (cd "$dest" && awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1 "  " $3 }' "$dsc" |
    sha256sum --check --quiet --strict >&2)
}

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
folder="$dest/ffmpeg-$upstream"
if [ -f "$folder/configure" ] && [ -f "$folder/.speaker-levels-package" ] && check_tarballs; then
  log "reusing $folder ($version)"
else
  rm -rf "$folder"
  log "fetching the source package ffmpeg $version"
  (cd "$dest" && apt-get source -q --only-source "ffmpeg=$version" >&2) || die "apt-get source failed"
  [ -f "$folder/configure" ] && [ -f "$folder/libavformat/avformat.h" ] || die "$folder does not hold FFmpeg's source"
  check_tarballs || die "the tarballs do not match the source package's description"
  printf 'Debian source package ffmpeg %s\n' "$version" >"$folder/.speaker-levels-package"
fi
printf '%s\n' "$folder"
