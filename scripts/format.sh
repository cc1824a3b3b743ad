#!/usr/bin/env bash
# The house style of the C++ files (.clang-format), by Debian's clang-format 14 alone: another
# release formats some lines otherwise, and the style must not depend on whose machine ran it.
#
#   scripts/format.sh          reformats every .cpp and .hpp file of src, tests, bench and fuzz
#   scripts/format.sh --check  changes nothing; names each file that is off and fails (CI runs this)
#
# Installs clang-format-14 with apt-get where it is missing (Debian 12 has it).
set -euo pipefail
cd "$(dirname "$0")/.."
log() { printf '[format] %s\n' "$*" >&2; }
check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) log "usage: scripts/format.sh [--check]"; exit 2 ;;
esac
if ! command -v clang-format-14 >/dev/null; then
  # shellcheck source=scripts/apt-install.sh
  . scripts/apt-install.sh
  aptinstall clang-format-14
fi
files=()
# Found by name rather than asked of git, which may refuse a clone of another owner (as root in CI).
while IFS= read -r file; do files+=("$file"); done < <(find src tests bench fuzz -name '*.[ch]pp' | LC_ALL=C sort)
if ! $check; then
  exec clang-format-14 -i "${files[@]}"
fi
off=()
for file in "${files[@]}"; do
  clang-format-14 --dry-run --Werror "$file" >/dev/null 2>&1 || off+=("$file")
done
if [ ${#off[@]} -gt 0 ]; then
  log "not in the house style (scripts/format.sh fixes them): ${off[*]}"
  exit 1
fi
echo "format: ${#files[@]} C++ files in the house style"
