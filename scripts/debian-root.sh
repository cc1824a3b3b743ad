# shellcheck shell=bash
# Debian root folders made by debootstrap (minbase) for the tests that run our binaries and
# packages among another Debian release's files; sourced, not run. The caller defines log() and
# die(), and runs as root.
#
#   root=$(debian_root SUITE)
#
# prints the path of a complete root of SUITE (bullseye, trixie, ...), made once from the Debian
# archive this machine's apt uses (or DEBIAN_ARCHIVE) and kept for every later run and every test
# in $SPEAKER_LEVELS_CACHE/debian-roots/SUITE (default: $XDG_CACHE_HOME/speaker-levels, else
# ~/.cache/speaker-levels, as for the FFmpeg builds). The kept root is shared: a caller works on a
# copy, or only in a folder of its own under the root's /tmp that it removes afterwards.
#
# The root is made in SUITE.partial and renamed when debootstrap has finished, so the folder
# exists only when complete, and one left by a run that stopped part-way is made anew. The making
# holds a lock (SUITE.lock, flock), so runs that share the cache make a root once between them
# rather than debootstrapping into the same folder at once.

debian_root_dir=$(CDPATH='' cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/debian-archive.sh
. "$debian_root_dir/debian-archive.sh"
# shellcheck source=scripts/apt-install.sh
. "$debian_root_dir/apt-install.sh"

# Errors are checked one by one: a command substitution does not inherit the caller's set -e.
debian_root() {
  local suite=$1 roots root
  roots="${SPEAKER_LEVELS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/speaker-levels}/debian-roots"
  root="$roots/$suite"
  if [ ! -d "$root" ]; then
    mkdir -p "$roots" || die "cannot make $roots"
    (
      flock 9 || die "cannot lock $root.lock"
      # Another run may have made it while this one waited for the lock.
      [ ! -d "$root" ] || exit 0
      mirror=$(debian_archive_address)
      [ -n "$mirror" ] || die "no Debian archive found in this machine's apt sources (set DEBIAN_ARCHIVE)"
      command -v debootstrap >/dev/null || aptinstall debootstrap || die "could not install debootstrap"
      log "making a Debian $suite root in $root (once; a minute or two)"
      rm -rf "$root.partial"
      debootstrap --variant=minbase "$suite" "$root.partial" "$mirror" >"$roots/$suite.log" 2>&1 ||
        { tail -n 20 "$roots/$suite.log" >&2; die "debootstrap of $suite failed (its log: $roots/$suite.log)"; }
      mv "$root.partial" "$root" || die "cannot rename $root.partial"
    ) 9>"$root.lock" || return 1
  fi
  printf '%s\n' "$root"
}
