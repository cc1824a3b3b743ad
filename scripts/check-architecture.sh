#!/usr/bin/env bash
# Checks that a Linux release archive's bin/ holds programs, and that each is a file (no link or
# folder), 64-bit little-endian ELF for the architecture given (amd64 or arm64, the names of
# Debian and of the OCI), by the machine field of its ELF header; fails naming the first that is
# not:
#
#   scripts/check-architecture.sh ARCH speaker-levels-VERSION-linux-ARCH.tar.gz
#
# The image and the packages are labelled with an architecture and take their binaries from the
# archive of that name: a binary of another one inside would be installed and then fail with
# "Exec format error", or run through an emulator registered with the kernel, slowly and without
# a word, where only lossy readings that differ between the two would show it.
set -euo pipefail
fail() { printf 'check-architecture: %s\n' "$*" >&2; exit 1; }
[ $# -eq 2 ] || fail "usage: check-architecture.sh amd64|arm64 ARCHIVE.tar.gz"
arch=$1 archive=$2
case "$arch" in
  amd64) want=62 ;;   # EM_X86_64
  arm64) want=183 ;;  # EM_AARCH64
  *) fail "unknown architecture $arch (known: amd64, arm64)" ;;
esac
machinename() {
  case $1 in
    3) echo i386 ;;
    40) echo 32-bit arm ;;
    62) echo amd64 ;;
    183) echo arm64 ;;
    *) echo "ELF machine $1" ;;
  esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# From standard input: given as a name, tar takes one with a colon for a remote host's file. The
# whole archive, so that one whose bin/ is empty or missing is said to hold no programs.
{ tar -xzf - -C "$work" <"$archive"; } 2>"$work/stderr" || fail "${archive##*/}: cannot unpack it: $(cat "$work/stderr")"
checked=0
shopt -s nullglob dotglob  # an empty bin/ gives nothing; a hidden file is checked as any other
for file in "$work"/*/bin/*; do
  name=${archive##*/}:${file#"$work"/}
  # A link would be followed here to a file of this machine, and installed as a link.
  if [ -L "$file" ] || [ ! -f "$file" ]; then fail "$name is not a program but a link or a folder"; fi
  # e_ident: the magic, the class (2: 64-bit) and the byte order (1: little-endian); e_machine is
  # the 16-bit field at byte 18.
  header=$(od -An -tx1 -N20 "$file" | tr -d ' \n')
  [ "${header:0:8}" = 7f454c46 ] || fail "$name is not an ELF file"
  [ "${header:8:4}" = 0201 ] || fail "$name is not a 64-bit little-endian ELF file"
  machine=$((16#${header:38:2}${header:36:2}))
  [ "$machine" = "$want" ] || fail "$name is built for $(machinename "$machine"), not $arch"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || fail "${archive##*/} holds no programs in bin/"
echo "check-architecture: ${archive##*/}: $checked programs, all $arch"
