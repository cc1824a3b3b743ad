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
# host's, which the dynamically linked qemu-user-binfmt cannot. Needs root; does nothing when such
# a registration is in place already.
set -euo pipefail
arch=${1:-aarch64}
log() { printf '[qemu-binfmt] %s\n' "$*" >&2; }
binfmt=/proc/sys/fs/binfmt_misc
conf=/usr/lib/binfmt.d/qemu-$arch.conf
# usable: a registration the kernel opened when it was registered (flag F), as the static QEMU's
# is, or as another root's registration may be (a container's host's, say).
usable() {
  [[ "$(sed -n 's/^flags: //p' "$binfmt/qemu-$arch")" == *F* ]]
}
if [ -e "$binfmt/qemu-$arch" ] && usable; then
  exit 0
fi
[ "$(id -u)" = 0 ] || { log "registering an interpreter needs root"; exit 1; }
if [ -e "$binfmt/qemu-$arch" ]; then
  log "replacing the registration of qemu-$arch, which would need the C library of this root"
  echo -1 >"$binfmt/qemu-$arch"
fi
if ! dpkg-query -W -f='${Status}' qemu-user-static 2>/dev/null | grep -q 'install ok installed'; then
  log "installing qemu-user-static"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends qemu-user-static >&2
fi
[ -e "$conf" ] || { log "qemu-user-static has no $conf"; exit 1; }
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
# The file is one line in the kernel's own format (:name:type:offset:magic:mask:interpreter:flags).
grep -v '^#' "$conf" | head -n 1 >"$binfmt/register"
[ -e "$binfmt/qemu-$arch" ] || { log "the kernel did not take $conf"; exit 1; }
log "qemu-$arch registered: $(sed -n 2p "$binfmt/qemu-$arch")"
