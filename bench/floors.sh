#!/usr/bin/env bash
# The static x86-64 release binary against its floor, in one command: builds the release variant
# (zig on musl, our own static FFmpeg, mimalloc) with the benchmark helpers, makes the data if
# missing, times paired runs and prints one table; --write puts it into bench/README.md.
#
#   bench/floors.sh [options]
#
#   --minutes "5 60"      lengths to measure (default both)
#   --encodings "..."     any of wav16 wav24 flac mp3 aac (default all five)
#   --pairs N             paired runs per set, for every length
#   --pairs-short N       paired runs per set of 10 minutes or less (default 41)
#   --pairs-long N        paired runs per longer set (default 9)
#   --wps N               windows per second given to speaker-levels (default 10)
#   --data DIR            test data folder (default $SPEAKER_LEVELS_BENCH_DATA or
#                         /tmp/speaker-levels-bench)
#   --build DIR           build folder (default build-bench-release/)
#   --no-build            use what is in the build folder as it is
#   --tool PATH           time this speaker-levels instead of the build's (an earlier release's,
#                         say, for a before-and-after table against the same floors)
#   --label TEXT          what the table's header calls the tool (default: the commit)
#   --write               also put the table into bench/README.md, between its markers
#
# The floor of a WAV set is `cat` of its three files: the tool reads PCM packets itself, so
# reading the bytes is all it cannot avoid. The floor of FLAC, MP3 and AAC is bare_decode, the
# plainest FFmpeg decode loop, linked with the same static FFmpeg and allocator as the tool.
# Every pair runs the floor and the tool back to back, in turns floor first and tool first, after
# one untimed `cat` has put the set into the page cache; the table gives the medians of the
# per-pair ratios tool / floor, of wall time and of CPU time (user and system). Nothing here
# judges: the targets are printed beside the figures. On a machine that is not quiet, trust the
# CPU column over the wall one, and neither much.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build-bench-release"
minutes="5 60"
encodings="wav16 wav24 flac mp3 aac"
pairs_short=41
pairs_long=9
wps=10
data="${SPEAKER_LEVELS_BENCH_DATA:-/tmp/speaker-levels-bench}"
do_build=1
tool=""
label=""
write=0

while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="${2//,/ }"; shift 2 ;;
    --encodings) encodings="${2//,/ }"; shift 2 ;;
    --pairs) pairs_short=$2; pairs_long=$2; shift 2 ;;
    --pairs-short) pairs_short=$2; shift 2 ;;
    --pairs-long) pairs_long=$2; shift 2 ;;
    --wps) wps=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --tool) tool=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    --write) write=1; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "floors.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$pairs_short" "$pairs_long" "$wps"; do
  case "$n" in ''|*[!0-9]*|0) echo "floors.sh: pair counts and --wps must be positive whole numbers" >&2; exit 2 ;; esac
done
for e in $encodings; do
  case "$e" in wav16|wav24|flac|mp3|aac) ;; *) echo "floors.sh: unknown encoding $e" >&2; exit 2 ;; esac
done
log() { printf '[floors] %s\n' "$*" >&2; }
mkdir -p "$build"
build=$(cd "$build" && pwd)

# --- Build: the release variant, as scripts/release.sh configures it, plus the helpers ---------
if [ "$do_build" = 1 ]; then
  [ "$(uname -sm)" = "Linux x86_64" ] || { echo "floors.sh: the static x86-64 binary is built and timed on x86-64 Linux" >&2; exit 1; }
  scripts=$root/scripts
  "$scripts/macos/toolchain.sh" >/dev/null
  log "configuring and building in $build (FFmpeg from the kept builds, or a few minutes the first time)"
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/linux-x86_64.cmake" \
    -DSPEAKER_LEVELS_STATIC_FFMPEG=ON -DSPEAKER_LEVELS_BENCH=ON -DSPEAKER_LEVELS_TESTS=OFF \
    ${FFMPEG_SOURCE:+"-DFFMPEG_SOURCE=$FFMPEG_SOURCE"} >"$build/configure.log" 2>&1 ||
    { tail -30 "$build/configure.log" >&2; exit 1; }
  cmake --build "$build" --parallel "${JOBS:-2}" --target speaker-levels bare_decode measure synth_speech \
    >"$build/build.log" 2>&1 || { tail -30 "$build/build.log" >&2; exit 1; }
fi
measure="$build/bench/measure"
bare="$build/bench/bare_decode"
[ -n "$tool" ] || tool="$build/speaker-levels"
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
for b in "$measure" "$bare" "$tool" "$build/bench/synth_speech"; do
  [ -x "$b" ] || { echo "floors.sh: $b is missing; run without --no-build" >&2; exit 1; }
done
[ -n "$label" ] || label="speaker-levels $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet HEAD -- src 2>/dev/null || echo ' (src modified)')"

"$here/make_data.sh" --data "$data" --minutes "$minutes" --encodings "$encodings" --synth "$build/bench/synth_speech"

# --- Measure ---------------------------------------------------------------------------------
out="$build/floors/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
raw="$out/raw.tsv"
: >"$raw"
home="$data/home"
work="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
extension() { case "$1" in wav16|wav24) echo wav ;; flac) echo flac ;; mp3) echo mp3 ;; aac) echo m4a ;; esac; }

floor() {  # MINUTES ENCODING PAIR FILES...
  local m=$1 e=$2 i=$3; shift 3
  case "$e" in
    wav*) "$measure" -o "$raw" -l "$m	$e	$i	floor" -- cat "$@" >/dev/null 2>>"$out/errors.log" ;;
    *) "$measure" -o "$raw" -l "$m	$e	$i	floor" -- "$bare" "$@" >/dev/null 2>>"$out/errors.log" ;;
  esac
}

run_tool() {  # MINUTES ENCODING PAIR FILES...: hard links in the working folder, which the tool removes
  local m=$1 e=$2 i=$3; shift 3
  local f names=()
  rm -rf "$work"
  mkdir -p "$work"
  for f in "$@"; do ln "$f" "$work/"; names+=("$(basename "$f")"); done
  (cd "$work" && HOME="$home" "$measure" -o "$raw" -l "$m	$e	$i	tool" -- "$tool" 3 "$wps" "${names[@]}") \
    >/dev/null 2>>"$out/errors.log" || log "  ${m}min/$e pair $i: speaker-levels failed (see $out/errors.log)"
  rm -rf "$work"
}

loadavg() { uptime | sed 's/.*load averages*: //'; }
load_before=$(loadavg)
for m in $minutes; do
  pairs=$pairs_long
  [ "$m" -le 10 ] && pairs=$pairs_short
  for e in $encodings; do
    ext=$(extension "$e")
    files=("$data/${m}min/$e/speaker1.$ext" "$data/${m}min/$e/speaker2.$ext" "$data/${m}min/$e/speaker3.$ext")
    log "${m}min/$e: $pairs pairs"
    cat "${files[@]}" >/dev/null
    # One pair first that is not counted: the first runs after another set's were often the
    # slowest of a set, floor or tool alike.
    counted=$raw
    raw="$out/warm-up.tsv"
    floor "$m" "$e" 0 "${files[@]}"; run_tool "$m" "$e" 0 "${files[@]}"
    raw=$counted
    for ((i = 1; i <= pairs; i++)); do
      if [ $((i % 2)) = 1 ]; then
        floor "$m" "$e" "$i" "${files[@]}"; run_tool "$m" "$e" "$i" "${files[@]}"
      else
        run_tool "$m" "$e" "$i" "${files[@]}"; floor "$m" "$e" "$i" "${files[@]}"
      fi
    done
  done
done

# --- Report ----------------------------------------------------------------------------------
{
  echo "    $label, static x86-64 (zig, musl, mimalloc), $wps windows/s, $(date '+%Y-%m-%d %H:%M')"
  echo "    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(getconf _NPROCESSORS_ONLN) cores"
  echo "    load average (1, 5, 15 min) before: $load_before; after: $(loadavg)"
  echo
  awk -F'\t' '
    function median(list,   n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n == 0 ? 0 : (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2)
    }
    $9 != 0 { bad[$1 SUBSEP $2 SUBSEP $3] = 1 }
    { key = $1 SUBSEP $2 SUBSEP $3; wall[key, $4] = $5; cpu[key, $4] = $6 + $7; seen[key, $4] = 1
      set = $1 SUBSEP $2; if (!(set in order)) { order[set] = ++sets; name[sets] = set } pairsof[set] = pairsof[set] " " $3 }
    END {
      print "| set | floor | pairs | floor wall s | tool wall s | tool/floor wall | tool/floor CPU | target |"
      print "|---|---|---:|---:|---:|---:|---:|---:|"
      for (s = 1; s <= sets; s++) {
        split(name[s], part, SUBSEP); m = part[1]; e = part[2]
        fw = tw = rw = rc = ""; n = 0; delete done
        np = split(pairsof[name[s]], list, " ")
        for (k = 1; k <= np; k++) {
          i = list[k]; key = m SUBSEP e SUBSEP i
          if (i in done || !((key, "floor") in seen) || !((key, "tool") in seen) || (key in bad)) continue
          done[i] = 1; n++
          fw = fw " " wall[key, "floor"]; tw = tw " " wall[key, "tool"]
          rw = rw " " wall[key, "tool"] / wall[key, "floor"]; rc = rc " " cpu[key, "tool"] / cpu[key, "floor"]
        }
        f = e ~ /^wav/ ? "cat" : "bare decode"
        target = e == "wav16" ? "1.25" : e ~ /^wav/ ? "" : "1.03"
        printf "| 3 x %d min %s | %s | %d | %.3f | %.3f | %.2f | %.2f | %s |\n", m, e, f, n, median(fw), median(tw), median(rw), median(rc), target
      }
    }' "$raw"
} | tee "$out/table.md"

if [ "$write" = 1 ]; then
  readme="$here/README.md"
  begin='<!-- floors.sh table: begin -->'
  end='<!-- floors.sh table: end -->'
  grep -qF "$begin" "$readme" && grep -qF "$end" "$readme" || { echo "floors.sh: $readme has no table markers" >&2; exit 1; }
  awk -v begin="$begin" -v end="$end" -v table="$out/table.md" '
    $0 == begin { print; print ""; while ((getline line < table) > 0) print line; print ""; skip = 1; next }
    $0 == end { skip = 0 }
    !skip' "$readme" >"$out/README.md" && cp "$out/README.md" "$readme"
  log "table written into bench/README.md"
fi
log "raw figures and the table in $out"
