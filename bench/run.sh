#!/usr/bin/env bash
# The whole-program benchmark in one command: build, make data if missing, measure, report.
#
#   bench/run.sh [options]
#
#   --minutes "5 60"      lengths to measure (default both; data is made for them if missing)
#   --encodings "..."     any of wav24 wav16 flac mp3 aac (default all five)
#   --runs N              timed runs per set, for every length
#   --runs-short N        timed runs per set of 10 minutes or less (default 5)
#   --runs-long N         timed runs per longer set (default 3)
#   --wps N               windows per second given to speaker-levels (default 10)
#   --data DIR            test data folder (default $SPEAKER_LEVELS_BENCH_DATA or
#                         /tmp/speaker-levels-bench)
#   --no-build            use what is in build-bench/ as it is
#   --quick               --minutes 5 --runs 3
#   --static              measure the self-contained build (own static FFmpeg, built once in
#                         build-bench-static/; bare_decode links the same FFmpeg)
#   --build DIR           build folder instead of build-bench/ (or build-bench-static/), e.g.
#                         to compare FFmpeg releases: FFMPEG_SOURCE=DIR run.sh --static --build B
#
# Each set is three speakers' tracks of one length and encoding. Per set, after one untimed
# `cat` to get the files into the page cache, every run times three commands back to back:
#   cat    reading the three files to /dev/null
#   bare   bench/bare_decode on the three files (FFmpeg decode and a sum, nothing more)
#   tool   speaker-levels 3 WPS on the three tracks, in a scratch HOME
# and the report gives medians of the per-run ratios. Raw numbers, the table and each set's
# first result file go to build-bench/results/<time>/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build-bench"

minutes="5 60"
encodings="wav24 wav16 flac mp3 aac"
runs_short=5
runs_long=3
wps=10
data="${SPEAKER_LEVELS_BENCH_DATA:-/tmp/speaker-levels-bench}"
do_build=1
static=0
build_dir=""

while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="${2//,/ }"; shift 2 ;;
    --encodings) encodings="${2//,/ }"; shift 2 ;;
    --runs) runs_short="$2"; runs_long="$2"; shift 2 ;;
    --runs-short) runs_short="$2"; shift 2 ;;
    --runs-long) runs_long="$2"; shift 2 ;;
    --wps) wps="$2"; shift 2 ;;
    --data) data="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --quick) minutes=5; runs_short=3; runs_long=3; shift ;;
    --static) static=1; shift ;;
    --build) build_dir="$2"; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

log() { printf '[bench] %s\n' "$*" >&2; }
for n in "$runs_short" "$runs_long" "$wps"; do
  case "$n" in ''|*[!0-9]*|0) echo "run.sh: run counts and --wps must be positive whole numbers" >&2; exit 2 ;; esac
done
for m in $minutes; do
  case "$m" in ''|*[!0-9]*|0) echo "run.sh: --minutes takes positive whole numbers, got $m" >&2; exit 2 ;; esac
done
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

# --- Build ---------------------------------------------------------------------------------
# The helpers always come from this build. When the whole project does not configure (the
# main program in the middle of a change), the bench folder is built on its own and the tool
# column stays empty, so the floors can still be measured.
cmake_static=()
if [ "$static" = 1 ]; then
  build="$root/build-bench-static"
  cmake_static=(-DSPEAKER_LEVELS_STATIC_FFMPEG=ON)
fi
if [ -n "$build_dir" ]; then
  mkdir -p "$build_dir"
  build=$(cd "$build_dir" && pwd)
fi
helpers="$build/bench"
tool="$build/speaker-levels"
mkdir -p "$build"
if [ "$do_build" = 1 ]; then
  if cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPEAKER_LEVELS_BENCH=ON \
       -DSPEAKER_LEVELS_TESTS=OFF ${cmake_static[@]+"${cmake_static[@]}"} >"$build/configure.log" 2>&1; then
    cmake --build "$build" --parallel "$jobs" --target bare_decode measure synth_speech >"$build/build.log" 2>&1 ||
      { tail -30 "$build/build.log" >&2; echo "run.sh: building the benchmark helpers failed" >&2; exit 1; }
    if ! cmake --build "$build" --parallel "$jobs" --target speaker-levels >>"$build/build.log" 2>&1; then
      log "speaker-levels did not build (see $build/build.log); measuring the floors only"
      rm -f "$tool"
    fi
  else
    log "the project did not configure (see $build/configure.log); building bench/ on its own"
    helpers="$build/bench-only"
    cmake -S "$here" -B "$helpers" -DCMAKE_BUILD_TYPE=Release >"$build/configure-bench-only.log" 2>&1 &&
      cmake --build "$helpers" --parallel "$jobs" >"$build/build.log" 2>&1 ||
      { echo "run.sh: building the benchmark helpers failed (see $build/build.log)" >&2; exit 1; }
    tool=""
  fi
else
  [ -x "$helpers/measure" ] || helpers="$build/bench-only"
fi
if [ -n "$tool" ] && [ ! -x "$tool" ]; then tool=""; fi
measure="$helpers/measure"
bare="$helpers/bare_decode"
for b in "$measure" "$bare" "$helpers/synth_speech"; do
  [ -x "$b" ] || { echo "run.sh: $b is missing; run without --no-build" >&2; exit 1; }
done

# --- Data ----------------------------------------------------------------------------------
"$here/make_data.sh" --data "$data" --minutes "$minutes" --encodings "$encodings" --synth "$helpers/synth_speech"

extension() { case "$1" in wav24|wav16) echo wav ;; flac) echo flac ;; mp3) echo mp3 ;; aac) echo m4a ;; esac; }

# --- Measure -------------------------------------------------------------------------------
out="$build/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out/logs" "$out/json"
raw="$out/raw.tsv"
: > "$raw"

# The scratch HOME lives inside the data folder so the hard links below never cross a file
# system. The tool removes the tracks it analysed; removing a hard link leaves the data alone.
home="$data/home"
work="$home/Library/Application Support/Kelmora Extension/TEMPFILES"

run_cat() {  # minutes encoding run files...
  local m="$1" e="$2" i="$3"; shift 3
  "$measure" -o "$raw" -l "$m	$e	$i	cat" -- cat "$@" >/dev/null 2>>"$out/logs/$m-$e-cat.log" || true
}

run_bare() {
  local m="$1" e="$2" i="$3"; shift 3
  "$measure" -o "$raw" -l "$m	$e	$i	bare" -- "$bare" "$@" >>"$out/logs/$m-$e-bare.log" 2>&1 || true
}

run_tool() {
  local m="$1" e="$2" i="$3"; shift 3
  local ext; ext=$(extension "$e")
  rm -rf "$work"
  mkdir -p "$work"
  local f names=()
  for f in "$@"; do
    ln "$f" "$work/" || { echo "run.sh: cannot hard-link $f into $work" >&2; exit 1; }
    names+=("$(basename "$f")")
  done
  local logf="$out/logs/$m-$e-tool.log"
  echo "--- run $i" >>"$logf"
  local status=0
  (cd "$work" && HOME="$home" "$measure" -o "$raw" -l "$m	$e	$i	tool" -- "$tool" 3 "$wps" "${names[@]}") \
    >>"$logf" 2>&1 || status=$?
  local result="$work/decibelarrayFULL.json"
  if [ "$status" = 0 ]; then
    if [ ! -s "$result" ]; then
      log "  ${m}min/$e run $i: exit 0 but no $(basename "$result")"
    elif [ ! -f "$out/json/$m-$e.json" ]; then
      cp "$result" "$out/json/$m-$e.json"
      # Windows per speaker, to compare with the track lengths (m minutes + 0.37/0.58/0.91 s).
      log "  ${m}min/$e windows per speaker: $(tr '[' '\n' <"$result" | tail -n +2 | sed 's/].*//' | awk -F, '{printf "%d ", length($0) ? NF : 0}')"
    fi
    for f in "${names[@]}"; do
      if [ -e "$work/$f" ]; then log "  ${m}min/$e run $i: track $f was not removed"; fi
    done
  else
    log "  ${m}min/$e run $i: speaker-levels exited with $status (see $logf)"
  fi
  rm -rf "$work"
}

loadavg() { uptime | sed 's/.*load averages*: //'; }
load_before=$(loadavg)
log "results in $out"
# Start-up cost: both programs run with no files, load their libraries, refuse and exit. It
# is a fixed part of every run and most of a short one, so the report takes it off when it
# compares lengths.
log "start-up: $runs_short runs"
mkdir -p "$home"
for ((i = 1; i <= runs_short; i++)); do
  "$measure" -o "$raw" -l "-	startup	$i	bare" -- "$bare" >/dev/null 2>&1 || true
  if [ -n "$tool" ]; then
    (cd "$home" && HOME="$home" "$measure" -o "$raw" -l "-	startup	$i	tool" -- "$tool") >/dev/null 2>&1 || true
  fi
  # Beside the self-contained tool, the system build's (from an earlier run without --static).
  if [ "$static" = 1 ] && [ -x "$root/build-bench/speaker-levels" ]; then
    (cd "$home" && HOME="$home" "$measure" -o "$raw" -l "-	startup	$i	systool" -- "$root/build-bench/speaker-levels") \
      >/dev/null 2>&1 || true
  fi
done
for m in $minutes; do
  runs=$runs_long
  if [ "$m" -le 10 ]; then runs=$runs_short; fi
  for e in $encodings; do
    ext=$(extension "$e")
    files=("$data/${m}min/$e/speaker1.$ext" "$data/${m}min/$e/speaker2.$ext" "$data/${m}min/$e/speaker3.$ext")
    log "${m}min/$e: $runs runs"
    cat "${files[@]}" >/dev/null  # warm the page cache; not timed
    for ((i = 1; i <= runs; i++)); do
      # Alternate the order of the two decoders so a slow drift of the machine does not
      # always fall on the same one.
      run_cat "$m" "$e" "$i" "${files[@]}"
      if [ $((i % 2)) = 1 ]; then
        run_bare "$m" "$e" "$i" "${files[@]}"
        if [ -n "$tool" ]; then run_tool "$m" "$e" "$i" "${files[@]}"; fi
      else
        if [ -n "$tool" ]; then run_tool "$m" "$e" "$i" "${files[@]}"; fi
        run_bare "$m" "$e" "$i" "${files[@]}"
      fi
    done
  done
done

# --- Report --------------------------------------------------------------------------------
{
  echo "speaker-levels $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet HEAD -- src 2>/dev/null || echo ' (src modified)'), $wps windows/s, $(date '+%Y-%m-%d %H:%M')"
  echo "$(uname -sm), $jobs cores, $( (grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2 | sed 's/^ //') || true)$(sysctl -n machdep.cpu.brand_string 2>/dev/null || true), FFmpeg $(if [ "$static" = 1 ]; then echo "built in, static ($(sed -n 's/^FFmpeg source: .*ffmpeg-//p' "$build/ffmpeg-configure.txt" 2>/dev/null))"; else pkg-config --modversion libavcodec 2>/dev/null | sed 's/^/libavcodec /'; fi)"
  # Other work on the machine shows in wall times first; CPU times are steadier.
  echo "load average (1, 5, 15 min) before: $load_before; after: $(loadavg)"
  if [ -z "$tool" ]; then echo "speaker-levels was not built: tool columns are empty"; fi
  echo
  awk -f "$here/summarize.awk" "$raw"
} | tee "$out/table.md"
