#!/bin/sh
# Shows that a release archive's binaries work on this machine, and prints one verdict line:
#
#   tests/release/smoke.sh speaker-levels-VERSION-OS-ARCH.tar.gz
#
# It needs nothing but a POSIX shell with its usual tools, tar and the archive (no FFmpeg, Python
# or compiler), so it runs in a bare container and on a Mac. In a scratch home folder it checks
# the version line; measures six small tracks (WAV, FLAC, ALAC, MP3, AAC in M4A, PCM in MXF as pro
# cameras write it, in smoke/ beside this script), comparing the result with
# smoke/tones.expected.json: byte for byte for the lossless ones, whose levels are known exactly,
# and within one step of the last digit (0.0001 dB) a window
# for the lossy ones, which other processors' decoders may read that far off; checks that the
# tracks were removed, that a missing track stops the run with status 66 and a damaged one with 65
# (leaving every track in place); and that the viewer draws an SVG of the result.
# SMOKE_FIXTURES names another folder of tracks and expected result (the test of this check uses
# it to plant a wrong expectation), SMOKE_BINFMT another folder of qemu's registrations than
# /proc/sys/fs/binfmt_misc. Exit status 0 when everything holds, 1 otherwise.
set -u

archive=${1:-}
fixtures=${SMOKE_FIXTURES:-$(CDPATH= cd "$(dirname "$0")" && pwd)/smoke}
verdict() { echo "smoke: $*"; }
fail() {
  verdict "FAILED for ${archive##*/}: $*"
  exit 1
}
if [ $# -ne 1 ] || [ ! -f "$archive" ]; then
  echo "usage: tests/release/smoke.sh ARCHIVE.tar.gz" >&2
  exit 2
fi
case "$archive" in /*) ;; *) archive=$(pwd)/$archive ;; esac

scratch=$(mktemp -d 2>/dev/null) || { scratch=${TMPDIR:-/tmp}/smoke.$$ && mkdir "$scratch"; } ||
  fail "cannot make a scratch folder"
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' HUP INT TERM

# The machine, for the verdict: its system's name and release where it says, and its processor.
where=$(uname -sm)
if [ -r /etc/os-release ]; then
  # shellcheck disable=SC1091  # the machine's own
  where="$(. /etc/os-release && echo "${PRETTY_NAME:-${NAME:-Linux}}") ($(uname -m))"
elif command -v sw_vers >/dev/null 2>&1; then
  where="macOS $(sw_vers -productVersion) ($(uname -m))"
fi

# ---- the archive: one folder speaker-levels-VERSION with the programs in bin/
mkdir "$scratch/unpacked" || fail "cannot make a scratch folder"
tar -xzf "$archive" -C "$scratch/unpacked" 2>"$scratch/stderr" || fail "cannot unpack the archive: $(cat "$scratch/stderr")"
set -- "$scratch"/unpacked/speaker-levels-*/bin/speaker-levels
if [ $# -ne 1 ] || [ ! -x "$1" ]; then fail "no speaker-levels-VERSION/bin/speaker-levels in the archive"; fi
tool=$1
viewer=${tool%/*}/speaker-levels-view
[ -x "$viewer" ] || fail "no speaker-levels-view beside the tool"
version=${tool%/bin/speaker-levels}
version=${version##*/speaker-levels-}

# The system a program is built for, from its first bytes: "Linux x86_64", "Linux aarch64",
# "macOS", or nothing when they say no known one.
builtfor() {
  magic=$(od -An -tx1 -N20 "$1" 2>/dev/null | tr -d ' \n')
  case "$magic" in
    7f454c46*)
      case "$(printf '%s' "$magic" | cut -c37-40)" in  # e_machine, bytes 18 and 19, little-endian
        3e00) echo "Linux x86_64" ;;
        b700) echo "Linux aarch64" ;;
      esac
      ;;
    cafebabe* | cffaedfe*) echo macOS ;;  # universal, or one 64-bit slice
  esac
}

# Whether Linux here runs programs for processor $1 (aarch64, x86_64) through qemu: a binfmt_misc
# entry for it that is enabled. SMOKE_BINFMT names another folder than the kernel's (the test of
# this check uses it to plant an entry, or none).
registered() {
  [ "$(uname -s)" = Linux ] &&
    [ "$(sed -n 1p "${SMOKE_BINFMT:-/proc/sys/fs/binfmt_misc}/qemu-$1" 2>/dev/null)" = enabled ]
}

# ---- the version: "speaker-levels VERSION", then the FFmpeg built in
if ! "$tool" --version >"$scratch/version" 2>"$scratch/stderr"; then
  # An archive for another system cannot run here: say so, rather than pass on only the shell's
  # "Exec format error". A machine that runs the archive's processor, natively or through qemu
  # registered for it, is not blamed. Either way, what running it said comes too.
  said=$(cat "$scratch/stderr")
  system=$(builtfor "$tool")
  case "$system" in
    macOS) [ "$(uname -s)" = Darwin ] || fail "the archive's programs are for macOS; this machine runs $(uname -sm); --version said: $said" ;;
    Linux*)
      [ "$system" = "$(uname -s) $(uname -m)" ] || registered "${system#Linux }" ||
        fail "the archive's programs are for $system; this machine runs $(uname -sm) (an arm64 archive runs on x86-64 Linux once qemu-aarch64 is registered: scripts/qemu-binfmt.sh); --version said: $said"
      ;;
  esac
  fail "--version failed: $said"
fi
line1=$(sed -n 1p "$scratch/version")
line2=$(sed -n 2p "$scratch/version")
[ "$line1" = "speaker-levels $version" ] || fail "--version says \"$line1\", not \"speaker-levels $version\""
case "$line2" in
  FFmpeg*"built in"*) ;;
  *) fail "--version's second line \"$line2\" does not name the FFmpeg built in" ;;
esac

# ---- a run in a scratch home, as a calling program makes it
home="$scratch/home"
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
result="$folder/decibelarrayFULL.json"
mkdir -p "$folder" || fail "cannot make the working folder"
tracks="tone.wav tone.flac tone-alac.m4a tone.mp3 tone-aac.m4a tone.mxf"
for track in $tracks damaged.flac; do
  cp "$fixtures/$track" "$folder/" || fail "cannot copy $track from $fixtures"
done
run() {  # run ARGUMENT...: the tool in the scratch home; its status in $status, stderr in the file
  HOME=$home "$tool" "$@" >"$scratch/stdout" 2>"$scratch/stderr"
  status=$?
  [ ! -s "$scratch/stdout" ] || fail "the tool wrote to standard output: $(head -c 200 "$scratch/stdout")"
}
still_there() {  # still_there WHEN: every track is where it was put
  for track in $tracks; do
    [ -f "$folder/$track" ] || fail "$track was removed $1"
  done
  [ ! -e "$result" ] || fail "a result file was written $1"
}

# A failure stops the run before anything is written or removed, with the status of its class.
# shellcheck disable=SC2086  # the names, one argument each
run 7 10 $tracks missing.wav
[ "$status" = 66 ] || fail "a missing track gave exit status $status, not 66 ($(cat "$scratch/stderr"))"
still_there "after the run with a missing track"
# shellcheck disable=SC2086
run 7 10 $tracks damaged.flac
[ "$status" = 65 ] || fail "a damaged track gave exit status $status, not 65 ($(cat "$scratch/stderr"))"
still_there "after the run with a damaged track"

# shellcheck disable=SC2086
run 6 10 $tracks
[ "$status" = 0 ] || fail "the run failed with exit status $status: $(cat "$scratch/stderr")"
for track in $tracks; do
  [ ! -e "$folder/$track" ] || fail "$track was not removed after the run"
done
[ -f "$folder/damaged.flac" ] || fail "damaged.flac, named in no run that ended well, was removed"
[ -f "$result" ] || fail "no result file after the run"
[ "$(wc -l <"$result" | tr -d ' ')" = 0 ] || fail "the result file holds a line break"

# ---- the result against the expected one. Speakers 1 to 3 and 6 (WAV, FLAC, ALAC, MXF) byte for
# byte, and the text around the lists too; speakers 4 and 5 (MP3, AAC) window by window, within 0.0001 dB,
# the silence marker exactly.
mismatch=$(awk -v lossy="4 5" '
  function read(file,   line) {
    if ((getline line < file) <= 0) line = ""
    close(file)
    return line
  }
  # Splits a result text into its entries: names[i] ("speakerNinfo"), lists[i] (the text between
  # the brackets); the text with the lossy lists left empty goes into shape. Returns the count.
  function split_result(text, names, lists,   n, entry, colon) {
    n = 0
    shape = ""
    while (match(text, /"speaker[0-9]+info":\[[^]]*\]/)) {
      n++
      entry = substr(text, RSTART, RLENGTH)
      colon = index(entry, ":")
      names[n] = substr(entry, 2, colon - 3)
      lists[n] = substr(entry, colon + 2, length(entry) - colon - 2)
      shape = shape substr(text, 1, RSTART - 1) substr(entry, 1, colon + 1) (is_lossy[n] ? "" : lists[n]) "]"
      text = substr(text, RSTART + RLENGTH)
    }
    shape = shape text
    return n
  }
  function steps(reading) {  # a level in units of 0.0001 dB
    return reading < 0 ? int(reading * 10000 - 0.5) : int(reading * 10000 + 0.5)
  }
  BEGIN {
    split(lossy, l, " ")
    for (i in l) is_lossy[l[i]] = 1
    got_text = read(ARGV[1]); want_text = read(ARGV[2])
    got_n = split_result(got_text, got_names, got_lists); got_shape = shape
    want_n = split_result(want_text, want_names, want_lists); want_shape = shape
    if (want_n == 0) { print "the expected result holds no speaker"; exit }
    if (got_shape != want_shape) {
      for (i = 1; i <= want_n && i <= got_n; i++)
        if (got_names[i] != want_names[i] || (!is_lossy[i] && got_lists[i] != want_lists[i])) {
          print "speaker " i " reads [" got_lists[i] "] where [" want_lists[i] "] is known"; exit
        }
      print "the result is not shaped as expected: " got_text; exit
    }
    for (i = 1; i <= want_n; i++) {
      if (!is_lossy[i]) continue
      g = split(got_lists[i], got, ", "); w = split(want_lists[i], want, ", ")
      if (g != w) { print "speaker " i " has " g " windows, not " w; exit }
      for (k = 1; k <= w; k++) {
        silent = got[k] == "-1000" || want[k] == "-1000"
        if (got[k] !~ /^-?[0-9]+(\.[0-9]+)?$/ || (silent && got[k] != want[k]) ||
            (!silent && (steps(got[k]) - steps(want[k]) > 1 || steps(want[k]) - steps(got[k]) > 1))) {
          print "speaker " i " window " k - 1 " reads " got[k] " where " want[k] " is known"; exit
        }
      }
    }
  }' "$result" "$fixtures/tones.expected.json") || fail "cannot compare the result (awk failed)"
[ -z "$mismatch" ] || fail "$mismatch"

# ---- the viewer draws the result
"$viewer" "$result" "$scratch/levels.svg" --rate 10 >"$scratch/stdout" 2>"$scratch/stderr" ||
  fail "the viewer failed: $(cat "$scratch/stderr")"
head -c 200 "$scratch/levels.svg" | grep -q '<svg' || fail "the viewer's picture does not begin as an SVG"
tail -c 20 "$scratch/levels.svg" | grep -q '</svg>' || fail "the viewer's picture does not end as an SVG"

verdict "passed for ${archive##*/} on $where: version $version, six tracks read as expected and removed, 66 for a missing track, 65 for a damaged one, the viewer's SVG"
