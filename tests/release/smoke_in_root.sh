#!/usr/bin/env bash
# Runs the smoke check of a Linux archive inside another Debian release's root folder, made by
# debootstrap from the Debian archive this machine's apt uses (DEBIAN_ARCHIVE to name another),
# so that the binaries are seen to start and measure among an older system's files:
#
#   tests/release/smoke_in_root.sh [--suite bullseye] ARCHIVE
#
# The root is made once and kept outside the clone by scripts/debian-root.sh, shared with the
# package test, so a second run takes seconds; the check runs in a folder of its own under the
# root's /tmp, removed afterwards, which leaves the kept root as it was. Needs root (debootstrap,
# chroot) and a Debian machine; prints smoke.sh's verdict line and exits with its status.
set -euo pipefail
here=$(CDPATH='' cd "$(dirname "$0")" && pwd)
log() { printf '[smoke-in-root] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

suite=bullseye
if [ "${1:-}" = --suite ]; then suite=${2:?--suite needs a name}; shift 2; fi
if [ $# -ne 1 ] || [ ! -f "$1" ]; then die "usage: tests/release/smoke_in_root.sh [--suite SUITE] ARCHIVE"; fi
archive=$1
[ "$(id -u)" = 0 ] || die "making and entering a root folder needs root"

# shellcheck source=scripts/debian-root.sh
. "$here/../../scripts/debian-root.sh"
root=$(debian_root "$suite")

# The check, its tracks and the archive go into the root's /tmp for the run, and leave with it.
inside=$(mktemp -d "$root/tmp/smoke.XXXXXX")
trap 'rm -rf "$inside"' EXIT
cp "$here/smoke.sh" "$inside/"
cp -R "$here/smoke" "$inside/smoke"
cp "$archive" "$inside/"
status=0
chroot "$root" /bin/sh "/tmp/${inside##*/}/smoke.sh" "/tmp/${inside##*/}/${archive##*/}" || status=$?
exit $status
