#!/usr/bin/env bash
# Registers user-mode QEMU with the kernel as the interpreter of another architecture's Linux
# programs, so that they run here as they are (./speaker-levels):
#
#   scripts/qemu-binfmt.sh [ARCH]      (QEMU's name: aarch64, the default; x86_64)
#
# On x86-64 this lets the smoke check run the arm64 archive's binaries; on a 64-bit Arm machine,
# it lets the x86-64 zig of the release toolchain run. Debian's qemu-user-static (which provides
# qemu-user-binfmt) ships the registration line but leaves writing it to systemd; this writes it
# itself, so no systemd is needed. The static QEMU, with the kernel opening it at registration
# (flag F), also runs programs inside a root or a container image that has no C library of the
# host's, which the dynamically linked qemu-user-binfmt cannot. Needs root, except to take a registration
# already in place.
set -euo pipefail
arch=${1:-aarch64}
log() { printf '[qemu-binfmt] %s\n' "$*" >&2; }
binfmt=/proc/sys/fs/binfmt_misc
conf=/usr/lib/binfmt.d/qemu-$arch.conf
# Without root nothing can be registered: a registration the kernel opened when it was made (flag
# F) is taken as it is, as a container's host's may be.
if [ "$(id -u)" != 0 ]; then
  [[ "$(sed -n 's/^flags: //p' "$binfmt/qemu-$arch" 2>/dev/null)" == *F* ]] && exit 0
  log "registering an interpreter needs root"
  exit 1
fi
# shellcheck source=scripts/apt-install.sh
. "$(dirname "$0")/apt-install.sh"
aptinstall qemu-user-static
[ -e "$conf" ] || { log "qemu-user-static has no $conf"; exit 1; }
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
# Always made afresh: with flag F the kernel keeps the file it opened at registration, which may
# be the dynamically linked QEMU that qemu-user-binfmt put at the same path.
[ ! -e "$binfmt/qemu-$arch" ] || echo -1 >"$binfmt/qemu-$arch"
# The file is one line in the kernel's own format (:name:type:offset:magic:mask:interpreter:flags).
grep -v '^#' "$conf" | head -n 1 >"$binfmt/register"
[ -e "$binfmt/qemu-$arch" ] || { log "the kernel did not take $conf"; exit 1; }
log "qemu-$arch registered: $(sed -n 2p "$binfmt/qemu-$arch")"
