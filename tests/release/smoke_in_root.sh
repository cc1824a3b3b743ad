#!/usr/bin/env bash
# Runs the smoke check of a Linux archive inside another Debian release's root folder, made by
# debootstrap from the Debian archive this machine's apt uses (DEBIAN_ARCHIVE to name another),
# so that the binaries are seen to start and measure among an older system's files:
#
#   tests/release/smoke_in_root.sh [--suite bullseye] ARCHIVE
#
# The root is made once and kept outside the clone, in $SPEAKER_LEVELS_CACHE/debian-SUITE-root
# (default ~/.cache/speaker-levels), so a second run takes seconds. Needs root (debootstrap,
# chroot) and a Debian machine; prints smoke.sh's verdict line and exits with its status.
set -euo pipefail
here=$(CDPATH= cd "$(dirname "$0")" && pwd)
log() { printf '[smoke-in-root] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

suite=bullseye
if [ "${1:-}" = --suite ]; then suite=${2:?--suite needs a name}; shift 2; fi
if [ $# -ne 1 ] || [ ! -f "$1" ]; then die "usage: tests/release/smoke_in_root.sh [--suite SUITE] ARCHIVE"; fi
archive=$1
[ "$(id -u)" = 0 ] || die "making and entering a root folder needs root"

cache=${SPEAKER_LEVELS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/speaker-levels}
root="$cache/debian-$suite-root"
# A root is complete once debootstrap has finished with it; a folder left by a run that stopped
# part-way is made anew.
if [ ! -e "$root/.complete" ]; then
  # shellcheck source=scripts/debian-archive.sh
  . "$here/../../scripts/debian-archive.sh"
  mirror=$(debian_archive_address)
  [ -n "$mirror" ] || die "no Debian archive found in this machine's package sources (set DEBIAN_ARCHIVE)"
  command -v debootstrap >/dev/null || {
    log "installing debootstrap"
    apt-get install -y -q --no-install-recommends debootstrap >&2
  }
  log "making a Debian $suite root in $root (once; a few minutes)"
  rm -rf "$root" "$root.partial"
  mkdir -p "$cache"
  debootstrap --variant=minbase "$suite" "$root.partial" "$mirror" >"$cache/debian-$suite-root.log" 2>&1 ||
    { tail -n 20 "$cache/debian-$suite-root.log" >&2; die "debootstrap of $suite failed (log: $cache/debian-$suite-root.log)"; }
  touch "$root.partial/.complete"
  mv "$root.partial" "$root"
fi

# The check, its tracks and the archive go into the root's /tmp for the run, and leave with it.
inside=$(mktemp -d "$root/tmp/smoke.XXXXXX")
trap 'rm -rf "$inside"' EXIT
cp "$here/smoke.sh" "$inside/"
cp -R "$here/smoke" "$inside/smoke"
cp "$archive" "$inside/"
status=0
chroot "$root" /bin/sh "/tmp/${inside##*/}/smoke.sh" "/tmp/${inside##*/}/${archive##*/}" || status=$?
exit $status
