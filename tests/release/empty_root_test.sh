#!/bin/sh
# The static tool runs with nothing of this machine around it: a new user and mount namespace
# whose root folder holds the tool, a home and the tracks alone (no /lib, /etc, /proc, /dev),
# reads the lossy tracks to their known answers, and removes them.
#
#   empty_root_test.sh TOOL FIXTURES      (FIXTURES: tests/fixtures, with lossy/)
set -eu
tool=$1 fixtures=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
folder="$root/home/Library/Application Support/Kelmora Extension/TEMPFILES"
mkdir -p "$folder"
cp "$tool" "$root/speaker-levels"
tracks="lossy.mp3 lossy.m4a lossy.ogg lossy.opus lossy.wma"
for track in $tracks; do cp "$fixtures/lossy/$track" "$folder/"; done
# shellcheck disable=SC2086  # the names, one argument each
env -i HOME=/home unshare --map-root-user --mount --root="$root" /speaker-levels 5 100 $tracks
for track in $tracks; do
  if [ -e "$folder/$track" ]; then echo "empty_root_test: $track was not removed" >&2; exit 1; fi
done
python3 - "$folder/decibelarrayFULL.json" "$fixtures/lossy/expected.json" <<'CHECK'
import json, sys
got, want = (json.load(open(path)) for path in sys.argv[1:])
assert list(got) == list(want), f"speakers {list(got)}, not {list(want)}"
for speaker in want:
    assert len(got[speaker]) == len(want[speaker]), f"{speaker}: {len(got[speaker])} windows"
    for window, (g, w) in enumerate(zip(got[speaker], want[speaker])):
        # One step of the last digit, as the tests outside allow; silence exactly.
        ok = g == w if -1000 in (g, w) else abs(round(g * 1e4) - round(w * 1e4)) <= 1
        assert ok, f"{speaker} window {window}: {g} where {w} is known"
print("empty_root_test: the tool read all five tracks in an empty root")
CHECK
