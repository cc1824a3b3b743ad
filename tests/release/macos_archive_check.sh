#!/usr/bin/env bash
# Gives scripts/macos/check-archive.sh a small good macOS archive and bad ones made from it, and
# checks that it passes the good one and refuses each bad one for what is wrong with it. The
# executables are a stand-in (macos/program.c) compiled with clang and linked with ld64.lld into
# x86_64 and arm64 slices (lld signs the arm64 one ad hoc, as Apple's linker does) against a
# planted libSystem stub, then joined with llvm-lipo; no Mac and no network needed.
#
# usage: macos_archive_check.sh SOURCE_DIR
# Exits 77 (the skip code CTest is told about) when a tool is missing, except in CI (CI=true),
# where that fails.
set -euo pipefail
source_dir=${1:?usage: macos_archive_check.sh SOURCE_DIR}
fixtures="$source_dir/tests/release/macos"
version=9.9.9

missing() {
  if [ "${CI:-}" = true ]; then
    echo "macos_archive_check: $1 is missing (CI=true: failing instead of skipping)" >&2
    exit 1
  fi
  echo "macos_archive_check: $1 is missing, skipping" >&2
  exit 77
}
# Debian names LLVM's tools with their version too, and leaves some without the plain name.
tool() {
  command -v "$1" || command -v "$1-14" || ls /usr/lib/llvm-*/bin/"$1" 2>/dev/null | tail -n 1 ||
    missing "$1 (apt-get install ${2:-llvm})"
}
clang=$(tool clang clang)
ld64=$(tool ld64.lld lld)
lipo=$(tool llvm-lipo)
tool llvm-objdump >/dev/null
tool llvm-nm >/dev/null
command -v python3 >/dev/null || missing python3
command -v strings >/dev/null || missing "strings (apt-get install binutils)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# slice ARCH OUT MINOS [-DNAME...] [--link ARGS...]: the stand-in for ARCH, for macOS MINOS on.
slice() {
  local arch=$1 out=$2 minos=$3 defines=()
  shift 3
  while [ $# -gt 0 ] && [ "$1" != --link ]; do defines+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  "$clang" -target "$arch-apple-macos$minos" -O1 -DVERSION="\"$version\"" ${defines[@]+"${defines[@]}"} \
    -c "$fixtures/program.c" -o "$out.o"
  "$ld64" -arch "$arch" -platform_version macos "$minos" "$minos" -o "$out" "$out.o" "$fixtures/libSystem.tbd" "$@"
}

# pack CASE: the archive of CASE's tree, named as a release names it. Prints its path.
pack() {
  local archive="$work/$1/speaker-levels-$version-macos-universal.tar.gz"
  tar -C "$work/$1/tree" -czf "$archive" "speaker-levels-$version"
  printf '%s\n' "$archive"
}

# archive CASE X86_64 ARM64: the archive of CASE, both executables the universal file of the two
# slices, and the rest of the layout placeholders. Prints its path.
archive() {
  local top="$work/$1/tree/speaker-levels-$version"
  mkdir -p "$top/bin" "$top/share/man/man1" "$top/share/doc/speaker-levels/ffmpeg-patches" \
    "$top/share/doc/speaker-levels/docs"
  "$lipo" -create "$2" "$3" -output "$top/bin/speaker-levels"
  cp "$top/bin/speaker-levels" "$top/bin/speaker-levels-view"
  # The archive's notes carry our patches to FFmpeg's source, whichever there are.
  local patch patches=()
  for patch in "$source_dir"/cmake/ffmpeg-patches/*.patch; do
    patches+=("share/doc/speaker-levels/ffmpeg-patches/$(basename "$patch")")
  done
  for file in share/man/man1/speaker-levels.1 share/man/man1/speaker-levels-view.1 \
              share/doc/speaker-levels/README.md share/doc/speaker-levels/LICENSE \
              share/doc/speaker-levels/docs/callers.md share/doc/speaker-levels/docs/building.md \
              share/doc/speaker-levels/FFmpeg-COPYING.LGPLv2.1 share/doc/speaker-levels/ffmpeg-configure.txt \
              "${patches[@]}"; do
    echo placeholder >"$top/$file"
  done
  pack "$1"
}

# check CASE ARCHIVE WHY: the checker must refuse ARCHIVE with a message matching the pattern WHY
# (or pass it, for WHY "passes").
check() {
  local status=0 said
  said=$("$source_dir/scripts/macos/check-archive.sh" "$2" "$fixtures/libSystem.tbd" 2>&1 | tr '\n' ' ') ||
    status=$?
  if [ "$3" = passes ]; then
    [ $status -eq 0 ] || { echo "FAIL: $1: the good archive was refused: $said" >&2; failures=$((failures + 1)); }
  elif [ $status -eq 0 ] || [[ $said != *$3* ]]; then
    echo "FAIL: $1: not refused for '$3' (status $status): $said" >&2
    failures=$((failures + 1))
  fi
}

slice x86_64 "$work/x86_64" 11.0
slice arm64 "$work/arm64" 11.0
check good "$(archive good "$work/x86_64" "$work/arm64")" passes

# The arm64 signature of the first executable broken by patching bytes (macos/break_signature.py
# says how), and what the checker must say of it.
while read -r how why; do
  mkdir "$work/$how"
  cp -R "$work/good/tree" "$work/$how/"
  python3 "$fixtures/break_signature.py" "$work/$how/tree/speaker-levels-$version/bin/speaker-levels" "$how"
  check "$how" "$(pack "$how")" "speaker-levels-$version/bin/speaker-levels (arm64): $why"
done <<'EOF'
last-page page * does not match its hash
not-adhoc the signature is not ad hoc
short-limit the signature covers * bytes, not the * before it
short-slots * page hashes for * bytes of 4096-byte pages
EOF

# Slices linked otherwise.
slice x86_64 "$work/x86_64-imports" 11.0 -DIMPORT_ARM64_ONLY --link -U _arm64_only
check "the x86_64 slice importing what only arm64's libSystem exports" \
  "$(archive imports "$work/x86_64-imports" "$work/arm64")" \
  "speaker-levels (x86_64): imports what libSystem does not export: _arm64_only"
slice x86_64 "$work/x86_64-macos12" 12.0
check "the x86_64 slice for macOS 12.0" "$(archive macos12 "$work/x86_64-macos12" "$work/arm64")" \
  "speaker-levels (x86_64): LC_BUILD_VERSION says 'platform=macos minos=12.0 '"
slice arm64 "$work/arm64-libz" 11.0 --link "$fixtures/libz.tbd"
check "the arm64 slice loading a library besides libSystem" "$(archive libz "$work/x86_64" "$work/arm64-libz")" \
  "speaker-levels (arm64) loads: /usr/lib/libSystem.B.dylib /usr/lib/libz.1.dylib"

[ $failures -eq 0 ] || exit 1
echo "macos_archive_check: the good archive passes, and each bad one is refused for what is wrong with it"
