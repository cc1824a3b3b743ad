#!/usr/bin/env bash
# Checks a shipped executable (or an object) by inspection, and fails naming what is wrong:
#
#   scripts/check-binary.sh FILE...
#
# - a Linux ELF file must be fully static and position-independent (static-PIE): no program
#   interpreter, no shared library needed, not an executable of fixed addresses;
# - its arm64 code (an aarch64 ELF, or the arm64 slice of a Mach-O universal file) must hold no
#   scalar fused multiply-add (fmadd, fmsub, fnmadd, fnmsub): each rounds once where the x86-64
#   build rounds twice, so a lossy track would read differently there.
set -euo pipefail
fail() { printf 'check-binary: %s\n' "$*" >&2; exit 1; }
tool() { command -v "$1" || command -v "$1-14" || fail "$1 is missing (apt-get install llvm)"; }
objdump=$(tool llvm-objdump)
readelf=$(tool llvm-readelf)
[ $# -gt 0 ] || fail "usage: check-binary.sh FILE..."

# The fused multiply-adds in the arm64 code of FILE (ARCH chooses a Mach-O slice).
fused() {
  local file=$1 count
  shift
  count=$("$objdump" -d --no-show-raw-insn "$@" "$file" | grep -cE '[[:space:]](fmadd|fmsub|fnmadd|fnmsub)[[:space:]]' || true)
  [ "$count" -eq 0 ] || fail "$file${*:+ ($*)}: $count scalar fused multiply-adds in its arm64 code"
}

for file in "$@"; do
  [ -f "$file" ] || fail "$file does not exist"
  case "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" in
    7f454c46)  # ELF
      headers=$("$readelf" --file-header --program-headers --dynamic "$file")
      if printf '%s\n' "$headers" | grep -qE 'Type:[[:space:]]+EXEC'; then
        fail "$file is not position-independent (its addresses would be the same on every run)"
      fi
      if printf '%s\n' "$headers" | grep -qE '^[[:space:]]*INTERP[[:space:]]'; then
        fail "$file has a program interpreter: $(printf '%s\n' "$headers" | grep -o 'Requesting program interpreter: [^]]*')"
      fi
      needed=$(printf '%s\n' "$headers" | grep -E '\(NEEDED\)' || true)
      [ -z "$needed" ] || fail "$file needs shared libraries: $(printf '%s\n' "$needed" | grep -o '\[.*\]' | paste -sd ' ' -)"
      if printf '%s\n' "$headers" | grep -qE 'Machine:[[:space:]]+AArch64'; then fused "$file"; fi
      ;;
    cafebabe | bebafeca)  # Mach-O universal: its arm64 slice
      fused "$file" --arch=arm64
      ;;
    cffaedfe)  # Mach-O, one slice
      if "$objdump" --macho --private-header "$file" | grep -qiE 'ARM64'; then fused "$file"; fi
      ;;
    *) fail "$file is neither ELF nor Mach-O" ;;
  esac
  echo "check-binary: $file passes"
done
