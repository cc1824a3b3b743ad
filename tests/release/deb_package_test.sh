#!/usr/bin/env bash
# The amd64 package in a Debian 11 and a Debian 13 root: dpkg -i installs it with nothing else,
# with every page the README links to, the tool measures a track there to its known levels and
# removes it, the viewer draws the result, and dpkg --purge leaves the root as it was before, file
# for file.
#
#   deb_package_test.sh PACKAGE.deb
#
# The roots are made once by scripts/debian-root.sh and kept outside the clone for the next run,
# shared with the smoke check; each test works on a copy. Needs root (chroot, debootstrap):
# skipped (exit 77) otherwise, except in CI (CI=true), where that fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
package=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
log() { printf '[deb-test] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
if [ "$(id -u)" != 0 ]; then
  echo "deb_package_test: needs root for debootstrap and chroot"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
fi
# shellcheck source=scripts/debian-root.sh
. "$here/../../scripts/debian-root.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(dpkg-deb -f "$package" Version)

passes=0 failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

nonempty() { local f; for f; do [ -s "$f" ] || return 1; done; }

# linked DOC: every relative link of the gzipped pages in DOC, from README.md.gz on, leads to a
# file there, or to its gzipped page.
linked() {
  python3 - "$1" <<'PYTHON'
import gzip, os, re, sys
doc, wrong = sys.argv[1], not os.path.isfile(os.path.join(sys.argv[1], "README.md.gz"))
for folder, _, files in os.walk(doc):
    for page in (os.path.join(folder, f) for f in files if f.endswith(".md.gz")):
        text = re.sub(r"```.*?```", "", gzip.open(page, "rt", encoding="utf-8").read(), flags=re.S)
        for target in re.findall(r"\]\(([^)\s#]+)", text):
            goal = os.path.normpath(os.path.join(folder, target))
            if not re.match(r"[a-z]+:", target) and not any(map(os.path.isfile, (goal, goal + ".gz"))):
                print(f"{os.path.relpath(page, doc)}: {target} leads nowhere")
                wrong = True
sys.exit(1 if wrong else 0)
PYTHON
}

# A root's files, with their kind, mode and size (a folder's size grows with what it held), less what dpkg and the test itself write.
listing() {
  (cd "$1" && find . -xdev \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache \
    -o -path ./root/work -o -path ./tmp -o -path ./proc -o -path ./dev \) -prune -o \
    -printf '%p %y %m %s\n' | awk '$(NF - 2) == "d" { $NF = "-" } { print }' | LC_ALL=C sort)
}

folder="root/work/Library/Application Support/Kelmora Extension/TEMPFILES"
# One second of 8 kHz audio at a constant 4096: ten windows of -18.0618 dBFS.
python3 - "$work/a.wav" <<'PYTHON'
import struct, sys, wave
with wave.open(sys.argv[1], "wb") as track:
    track.setnchannels(1)
    track.setsampwidth(2)
    track.setframerate(8000)
    track.writeframes(struct.pack("<h", 4096) * 8000)
PYTHON
expected="{\"speaker1info\":[$(printf -- '-18.0618, %.0s' 1 2 3 4 5 6 7 8 9)-18.0618]}"

for suite in bullseye trixie; do
  kept=$(debian_root "$suite")
  root="$work/$suite"
  cp -a "$kept" "$root"
  release=$(cat "$root/etc/debian_version")
  before=$(listing "$root")
  cp "$package" "$root/tmp/package.deb"
  in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root/work "$@"; }

  check "Debian $release: dpkg -i installs it alone" in_root dpkg -i /tmp/package.deb
  # shellcheck disable=SC2016  # dpkg-query's own format fields, not the shell's
  check "Debian $release: dpkg says $version is installed" \
    [ "$(in_root dpkg-query -W -f='${Status} ${Version}' speaker-levels)" = "install ok installed $version" ]
  check "Debian $release: the man pages are in place" \
    nonempty "$root/usr/share/man/man1/speaker-levels.1.gz" "$root/usr/share/man/man1/speaker-levels-view.1.gz"
  check "Debian $release: every page the README links to is in place" linked "$root/usr/share/doc/speaker-levels"
  mkdir -p "$root/$folder"
  cp "$work/a.wav" "$root/$folder/a.wav"
  check "Debian $release: the tool measures a track" in_root speaker-levels 1 10 a.wav
  check "Debian $release: its levels are the known ones" \
    [ "$(cat "$root/$folder/decibelarrayFULL.json" 2>/dev/null)" = "$expected" ]
  check "Debian $release: the track is removed" [ ! -e "$root/$folder/a.wav" ]
  check "Debian $release: the viewer draws the result" \
    in_root speaker-levels-view "/$folder/decibelarrayFULL.json" /root/work/levels.svg --rate 10
  check "Debian $release: the picture is an SVG" grep -qs '<svg' "$root/root/work/levels.svg"
  check "Debian $release: dpkg --purge removes it" in_root dpkg --purge speaker-levels
  # shellcheck disable=SC2016  # $1 is the inner shell's
  check "Debian $release: dpkg no longer knows it" \
    bash -c '! chroot "$1" dpkg-query -W speaker-levels >/dev/null 2>&1' _ "$root"
  rm -f "$root/tmp/package.deb"
  after=$(listing "$root")
  check "Debian $release: nothing of it is left" [ "$before" = "$after" ]
  [ "$before" = "$after" ] || diff <(echo "$before") <(echo "$after") | head -n 20 || true
  rm -rf "$root"
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
