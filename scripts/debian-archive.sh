# shellcheck shell=bash
# Shared by the scripts that fetch a pinned upstream tarball from Debian's archive
# (scripts/ffmpeg-source.sh, scripts/debian-source.sh); sourced, not run. Each uses package lists
# of its own naming only one suite's source entries, so the machine's sources and lists stay as
# they are and nothing needs root; apt takes the index only when the archive's key signed it and
# fetches a tarball only with the SHA-256 that index lists. The caller defines log() and die().

# Prints the archive to fetch from: DEBIAN_ARCHIVE, or the one this Debian machine uses for its
# own release (nothing when there is none).
debian_archive_address() {
  local archive=${DEBIAN_ARCHIVE:-} codename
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
  printf '%s' "$archive"
}

# debian_read_index ARCHIVE KEYRING SUITE APTDIR: reads SUITE's signed source index into package
# lists of our own in APTDIR, and sets apt_options, which apt-cache and apt-helper then take.
debian_read_index() {
  local archive=$1 keyring=$2 suite=$3 apt=$4
  rm -rf "$apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$archive" "$suite" >"$apt/sources.list"
  apt_options=(-q -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
               -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
  log "reading the $suite index of Debian's archive"
  apt-get "${apt_options[@]}" update >&2 || die "could not read the $suite index of Debian's archive"
}

# debian_indexed_sha256 SHOWSRC TARBALL: the SHA-256 a source entry (apt-cache showsrc) lists for
# TARBALL.
debian_indexed_sha256() {
  printf '%s\n' "$1" | awk -v f="$2" '/^Checksums-Sha256:/ { on = 1; next }
    /^[^ ]/ { on = 0 } on && $3 == f { print $1; exit }'
}

# debian_fetch ARCHIVE DIRECTORY TARBALL SHA256 DEST: fetches DIRECTORY/TARBALL into DEST, which
# apt-helper checks against SHA256 (the index's), and so does this once it is there.
debian_fetch() {
  local archive=$1 directory=$2 tarball=$3 sha256=$4 dest=$5 actual
  /usr/lib/apt/apt-helper "${apt_options[@]}" download-file "${archive%/}/$directory/$tarball" \
    "$dest/$tarball" "SHA256:$sha256" >&2 || die "could not fetch $tarball"
  actual=$(sha256sum "$dest/$tarball" | cut -d' ' -f1)
  [ "$actual" = "$sha256" ] || die "$tarball has SHA-256 $actual, not the $sha256 the index lists"
}

# debian_unpack TARBALL FOLDER: unpacks the tarball's one top folder as FOLDER, whatever its name,
# and prints that folder's path.
debian_unpack() {
  local tarball=$1 folder=$2 staging top
  staging="$(dirname "$folder")/.unpacking"
  rm -rf "$staging"
  mkdir -p "$staging"
  tar --no-same-owner --no-same-permissions -xJf "$tarball" -C "$staging"
  top=("$staging"/*)
  [ ${#top[@]} -eq 1 ] && [ -d "${top[0]}" ] || die "${tarball##*/} does not hold one top folder"
  mv "${top[0]}" "$folder"
  rmdir "$staging"
}
