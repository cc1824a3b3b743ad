#!/usr/bin/env bash
# The container image and the Debian packages take only binaries of their own architecture: each
# release script, run on archives holding a program of the other one, stops before it makes
# anything, naming the program (scripts/check-architecture.sh, by the ELF header's machine). The
# archives are planted: their programs are bare ELF headers, the release scripts a copy, and the
# Debian packages they would install are taken as installed, so nothing is built or installed.
# The check itself also refuses an archive with no program or a link for one, and reads one in a
# folder of any name.
#
#   architecture_check_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 cases=0
note() { printf 'architecture_check_test: %s\n' "$*"; }

mkdir -p "$work/root" "$work/stubs"
cp -R "$source/scripts" "$work/root/"
# Every package the scripts would install is there already.
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/stubs/dpkg-query"
chmod +x "$work/stubs/dpkg-query"

# elf FILE MACHINE [CLASS]: the first 64 bytes of an ELF file of that machine (62 x86-64, 183
# AArch64, 3 i386), 64-bit unless CLASS is 1.
byte() { printf '%b' "\\$(printf %04o "$1")"; }
elf() {
  {
    printf '\177ELF'
    byte "${3:-2}"
    printf '\001\001'
    head -c 9 /dev/zero
    printf '\003\000'
    byte $(($2 & 255))
    byte $(($2 >> 8))
    head -c 44 /dev/zero
  } >"$1"
}
# archive ARCH TOOL VIEWER: dist/speaker-levels-9.9.9-linux-ARCH.tar.gz whose two programs are of
# the machines given.
archive() {
  local top="$work/pack/speaker-levels-9.9.9"
  rm -rf "$work/pack"
  mkdir -p "$top/bin" "$work/root/dist"
  elf "$top/bin/speaker-levels" "$2"
  elf "$top/bin/speaker-levels-view" "$3"
  tar -C "$work/pack" -czf "$work/root/dist/speaker-levels-9.9.9-linux-$1.tar.gz" speaker-levels-9.9.9
}

# expect NAME STATUS FRAGMENT COMMAND...: the command ends with STATUS (0 or not), its error output
# holding FRAGMENT.
expect() {
  local name=$1 wanted=$2 fragment=$3 status=0
  shift 3
  cases=$((cases + 1))
  "$@" >"$work/out" 2>&1 || status=$?
  if { [ "$wanted" = 0 ] && [ $status = 0 ]; } || { [ "$wanted" != 0 ] && [ $status != 0 ]; } &&
    grep -qF -- "$fragment" "$work/out"; then
    note "ok: $name"
  else
    note "WRONG: $name: status $status, output: $(tail -n 5 "$work/out") (expected \"$fragment\")"
    failures=$((failures + 1))
  fi
}

check="$work/root/scripts/check-architecture.sh"
dist="$work/root/dist"
archive arm64 183 183
expect "arm64 programs for arm64" 0 "2 programs, all arm64" "$check" arm64 "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz"
archive x86_64 62 62
expect "x86-64 programs for amd64" 0 "2 programs, all amd64" "$check" amd64 "$dist/speaker-levels-9.9.9-linux-x86_64.tar.gz"
archive arm64 183 3
expect "an i386 viewer for arm64" 1 "speaker-levels-9.9.9/bin/speaker-levels-view is built for i386, not arm64" \
  "$check" arm64 "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz"
elf "$work/pack/speaker-levels-9.9.9/bin/speaker-levels-view" 183 1
tar -C "$work/pack" -czf "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz" speaker-levels-9.9.9
expect "a 32-bit viewer for arm64" 1 "bin/speaker-levels-view is not a 64-bit little-endian ELF file" \
  "$check" arm64 "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz"
printf '#!/bin/sh\n' >"$work/pack/speaker-levels-9.9.9/bin/speaker-levels-view"
tar -C "$work/pack" -czf "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz" speaker-levels-9.9.9
expect "a script for a viewer" 1 "bin/speaker-levels-view is not an ELF file" \
  "$check" arm64 "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz"

# An archive with no program to check, or with a link standing for one (which the check would
# follow to a program of this machine): refused, not passed.
archive arm64 183 183
rm "$work/pack/speaker-levels-9.9.9/bin/"*
tar -C "$work/pack" -czf "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz" speaker-levels-9.9.9
expect "an empty bin/" 1 "speaker-levels-9.9.9-linux-arm64.tar.gz holds no programs in bin/" \
  "$check" arm64 "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz"
rmdir "$work/pack/speaker-levels-9.9.9/bin"
tar -C "$work/pack" -czf "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz" speaker-levels-9.9.9
expect "no bin/" 1 "speaker-levels-9.9.9-linux-arm64.tar.gz holds no programs in bin/" \
  "$check" arm64 "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz"
archive arm64 183 183
elf "$work/arm64-program" 183
ln -sf "$work/arm64-program" "$work/pack/speaker-levels-9.9.9/bin/speaker-levels-view"
tar -C "$work/pack" -czf "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz" speaker-levels-9.9.9
expect "a link for a program" 1 "bin/speaker-levels-view is not a program but a link or a folder" \
  "$check" arm64 "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz"

# The archive in folders of awkward names, given as a relative path: a space, a colon (a remote
# host's file to tar), a leading -, a newline, a command; and the same names for the check's own
# scratch folder.
archive arm64 183 183
mkdir "$work/names"
cd "$work/names"
# shellcheck disable=SC2016  # a name, not a command to run
for folder in "a b" "host:dist" "-x" $'new\nline' '$(touch ran)'; do
  mkdir -p "./$folder"
  cp "$dist/speaker-levels-9.9.9-linux-arm64.tar.gz" "./$folder/"
  expect "an archive in folder ${folder@Q}" 0 "2 programs, all arm64" \
    env TMPDIR="$work/names/$folder" "$check" arm64 "$folder/speaker-levels-9.9.9-linux-arm64.tar.gz"
done
cd - >/dev/null
[ ! -e "$work/names/ran" ] || { note "WRONG: a folder's name was run"; failures=$((failures + 1)); }

# The release scripts themselves, each with the planted archives: the arm64 one holding the x86-64
# tool (the mistake of packing one archive's binaries into the other), then the x86-64 one holding
# the arm64 viewer.
release() {
  PATH="$work/stubs:$PATH" SOURCE_DATE_EPOCH=0 SPEAKER_LEVELS_SOURCE_URL=https://example.invalid \
    SPEAKER_LEVELS_OCI_TEST=0 SPEAKER_LEVELS_DEB_TEST=0 "$work/root/scripts/$1/release.sh" 9.9.9
}
for target in oci deb; do
  archive x86_64 62 62
  archive arm64 62 183
  expect "the $target release, an x86-64 tool in the arm64 archive" 1 \
    "speaker-levels-9.9.9-linux-arm64.tar.gz:speaker-levels-9.9.9/bin/speaker-levels is built for amd64, not arm64" release "$target"
  archive x86_64 62 183
  archive arm64 183 183
  expect "the $target release, an arm64 viewer in the x86-64 archive" 1 \
    "speaker-levels-9.9.9-linux-x86_64.tar.gz:speaker-levels-9.9.9/bin/speaker-levels-view is built for arm64, not amd64" release "$target"
done
[ ! -e "$work/root/build-oci/first" ] || { note "WRONG: the image was built"; failures=$((failures + 1)); }
if compgen -G "$dist/*.deb" >/dev/null || compgen -G "$dist/*-oci.tar" >/dev/null; then
  note "WRONG: a package or an image was written"
  failures=$((failures + 1))
fi

# A step that fails while an image is built stops the release there, before the second build is
# compared with the first: archives of the right machines that lack their man pages.
archive x86_64 62 62
archive arm64 183 183
cases=$((cases + 1))
status=0
release oci >"$work/out" 2>&1 || status=$?
if [ $status != 0 ] && grep -qF "cannot stat" "$work/out" && ! grep -qF "both builds give" "$work/out"; then
  note "ok: the oci release stops at a step that fails inside the image's build"
else
  note "WRONG: the oci release went on past a failing step inside the image's build: status $status, output: $(tail -n 5 "$work/out")"
  failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
  note "$failures of $cases cases went wrong"
  exit 1
fi
note "all $cases cases right: both release scripts refuse a program of the other architecture, naming it"
