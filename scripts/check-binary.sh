#!/usr/bin/env bash
# Checks a shipped executable (or an object) by inspection, and fails naming what is wrong:
#
#   scripts/check-binary.sh [--c-math DIR] FILE...
#
# - a Linux ELF file must be fully static and position-independent (static-PIE): no program
#   interpreter, no shared library needed, not an executable of fixed addresses;
# - its arm64 code (an aarch64 ELF, or the arm64 slice of a Mach-O universal file) must hold no
#   scalar fused multiply-add (fmadd, fmsub, fnmadd, fnmsub): each rounds once where the x86-64
#   build rounds twice, so a lossy track would read differently there. Only code we compile
#   counts: with --c-math DIR (the C library's math sources, musl's src/math, which the static
#   Linux binaries carry), the functions defined there are the C library's. Its math functions
#   fuse by design on arm64 in every C library, inside the binary or not (glibc's libm.so and
#   macOS's libSystem alike), so they are counted and named but not refused, also under the
#   names link-time optimisation gives them (the name, a dot and a number).
set -euo pipefail
fail() { printf 'check-binary: %s\n' "$*" >&2; exit 1; }
tool() { command -v "$1" || command -v "$1-14" || fail "$1 is missing (apt-get install llvm)"; }
objdump=$(tool llvm-objdump)
readelf=$(tool llvm-readelf)
cmath=
if [ "${1:-}" = --c-math ]; then
  [ $# -ge 2 ] && [ -d "$2" ] || fail "--c-math needs the C library's math source folder"
  cmath=$2
  shift 2
fi
[ $# -gt 0 ] || fail "usage: check-binary.sh [--c-math DIR] FILE..."

# The functions the C library's math sources define: one public function per file, named as the
# file, and the static helpers inside.
allowed=$(mktemp)
trap 'rm -f "$allowed" "$allowed.sources"' EXIT
if [ -n "$cmath" ]; then
  # The folder and its processors' folders, one level down; find rather than globs, so that a
  # folder without subfolders matches nothing instead of failing the pipeline.
  find "$cmath" -mindepth 1 -maxdepth 2 -name '*.c' -type f >"$allowed.sources"
  { sed 's|.*/||; s|\.c$||' "$allowed.sources"
    while IFS= read -r source; do cat "$source"; done <"$allowed.sources" |
      sed -nE 's/^static[^(=]*[[:space:]*]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\(.*/\1/p'
  } | sort -u >"$allowed"
fi

# The fused multiply-adds in the arm64 code of FILE (ARCH chooses a Mach-O slice), by function.
fused() {
  local file=$1 counts ours theirs
  shift
  counts=$("$objdump" -d --no-show-raw-insn "$@" "$file" | awk '
    /^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3) }
    /[[:space:]](fmadd|fmsub|fnmadd|fnmsub)[[:space:]]/ { count[name]++ }
    END { for (name in count) print name, count[name] }' | sort)
  # Link-time optimisation renames a local function it clones or keeps apart, adding a dot and a
  # number (musl's pow calls its helper specialcase, which the arm64 build carries as
  # specialcase.NNN): such a name is the function's own, and nothing looser is.
  local isallowed='function isallowed(name, base) { base = name; sub(/\.[0-9]+$/, "", base); return (name in allowed) || (base != "" && base in allowed) }'
  ours=$(printf '%s\n' "$counts" | awk "$isallowed"' FILENAME != "-" { allowed[$1] = 1; next } NF && !isallowed($1)' "$allowed" -)
  theirs=$(printf '%s\n' "$counts" | awk "$isallowed"' FILENAME != "-" { allowed[$1] = 1; next } NF && isallowed($1)' "$allowed" -)
  if [ -n "$ours" ]; then
    fail "$file${*:+ ($*)}: $(printf '%s\n' "$ours" | awk '{ n += $2 } END { print n }') scalar fused multiply-adds in its arm64 code, in $(printf '%s\n' "$ours" | awk '{ printf "%s%s (%d)", (NR > 1 ? ", " : ""), $1, $2 }')"
  fi
  if [ -n "$theirs" ]; then
    echo "check-binary: $file: $(printf '%s\n' "$theirs" | awk '{ n += $2 } END { print n }') fused multiply-adds in the C library's math functions ($(printf '%s\n' "$theirs" | awk '{ printf "%s%s", (NR > 1 ? " " : ""), $1 }'))"
  fi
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
