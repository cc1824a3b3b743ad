#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, against FFmpeg built from source with the same
# instrumentation (the fuzzing variant of the self-contained build), and fuzzes them.
#
#   fuzz/run.sh                          ten minutes a target, one process
#   fuzz/run.sh --seconds 3600 --jobs 1  an hour a target
#   fuzz/run.sh --jobs 2                 two fuzzing processes a target, side by side
#   fuzz/run.sh --seconds 30             a short smoke run (what fuzz/smoke.sh does in CI)
#   fuzz/run.sh --target track           only fuzz_track (or: commandline)
#   fuzz/run.sh --keep-going             go on after a failure, keeping each failing input
#   fuzz/run.sh --replay                 no fuzzing: every kept input and regression case once
#   fuzz/run.sh --merge                  no fuzzing: fold what runs found into the kept corpus
#
# Installs what is missing first (clang, libFuzzer's runtime, nasm and the build's packages),
# with apt-get. Every run starts from the kept corpus, fuzz/corpus/<target>/ (the seeds and what
# earlier runs found that covers more); new inputs go to build-fuzz/corpus/<target>/, failing
# ones to build-fuzz/crashes/<target>/. Only --merge writes to the kept corpus: it adds the inputs
# of build-fuzz/corpus/<target>/ that reach edges the kept ones do not (libFuzzer's -merge=1),
# and nothing else. fuzz/regressions/<target>/ holds inputs that once failed, replayed by
# --replay with the kept corpus (what CI does before its short run). Without
# --keep-going it stops at the first crash, leak, hang, excess of memory or sanitizer report; in
# either case it exits non-zero when anything failed. Replay a failing input with
#   build-fuzz/fuzz/fuzz_<target> build-fuzz/crashes/<target>/crash-...
#
# The last line sums up fuzz_track, e.g.
#   inputs 123456, exec/s 789, edges ours 600 ffmpeg 9000, corpus 321
# inputs and exec/s over all processes; corpus: the inputs libFuzzer kept; edges: the edges the
# kept inputs and seeds cover, counted by replaying them once with -print_coverage=1 and
# splitting libFuzzer's per-function lines by source file (FFmpeg's libav*/libsw* folders, or
# ours: everything else, which includes the standard library templates our code instantiates).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=1
targets=(track commandline)
keepgoing=no
mode=fuzz
usage() {
  echo "usage: fuzz/run.sh [--seconds N] [--jobs J] [--target track|commandline] [--keep-going] [--replay | --merge]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --target) [ $# -ge 2 ] || usage; targets=("$2"); shift 2 ;;
    --keep-going) keepgoing=yes; shift ;;
    --replay) mode=replay; shift ;;
    --merge) mode=merge; shift ;;
    *) usage ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ ]] || usage
case ${targets[0]} in track | commandline) ;; *) usage ;; esac

scripts/deps.sh --without-browser --fuzz

build=${SPEAKER_LEVELS_FUZZ_BUILD:-build-fuzz}
cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -DSPEAKER_LEVELS_FUZZ=ON -DSPEAKER_LEVELS_STATIC_FFMPEG=ON \
  -DSPEAKER_LEVELS_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$cores" --target fuzz_track fuzz_commandline

# Leaks count as failures, and so does any sanitizer report (each stops the process).
# AddressSanitizer zeroes the shadow of a large block (over 512 KiB: the AAC decoder's channel
# elements are 530 KB each, allocated afresh whenever a damaged stream changes its channels) by
# mapping fresh pages over it, a system call and a TLB flush each, a tenth of all the fuzzing
# time; zeroing it in place instead (clear_shadow_mmap_threshold) leaves every check as it was.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:clear_shadow_mmap_threshold=1073741824}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The track target writes each input to a scratch file; libFuzzer ends without running exit
# handlers, so the file is kept in the build rather than left in /tmp (libFuzzer's own job files
# in fork mode go there too).
mkdir -p "$build/tmp"
export TMPDIR="$PWD/$build/tmp"
[ "${build#/}" != "$build" ] && export TMPDIR="$build/tmp"

# One process fuzzes in the process itself: it keeps everything it has learnt for the whole run,
# and stops at the first failure. J processes (--jobs J) are J such fuzzers side by side
# (libFuzzer's -jobs=J -workers=J), each in-process for the whole run, writing what it finds to the
# same output folder and reading in what the others wrote there every second; each stops at its
# own first failure. --keep-going goes through libFuzzer's fork mode instead, the only mode that
# keeps going after a failure: its J children each start afresh from part of the corpus, which
# costs much of the speed.
# Entropic scheduling weighs each input also by its speed (as AFL does): one that runs ten times
# slower than the corpus's average is mutated a tenth as often, one four times faster three times
# as often. Inputs that drive FFmpeg through its costliest paths (an AAC stream whose every damaged
# frame reconfigures the decoder's channels) still get their share, only a smaller one.
options=(-max_total_time="$seconds" -print_final_stats=1 -entropic_scale_per_exec_time=1)
workers=no
if [ "$keepgoing" = yes ]; then
  options+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
elif [ "$jobs" -gt 1 ]; then
  workers=yes
  options+=(-jobs="$jobs" -workers="$jobs")
fi

# The last status line in a log, in fork mode
#   #RUNS: cov: C ft: F corp: N exec/s E oom/timeout/crash: a/b/c time: Ts job: J ...
# or in one process
#   #RUNS  DONE   cov: C ft: F corp: N/SIZE lim: L exec/s: E rss: R
# into runs, rate, corpus and failures (one process stops at its first one, and counts none).
# Side by side processes each write a log of their own: inputs and exec/s are summed over them,
# corpus is the largest (each reads in what the others found).
laststats() {
  local stats log r
  runs=0 rate=0 corpus=0 failures=0/0/0
  for log in "$@"; do
    stats=$(grep -E '^#[0-9]+:?[[:space:]].*cov: ' "$log" | tail -n 1 || true)
    r=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$stats")
    runs=$((runs + ${r:-0}))
    r=$(sed -nE 's/.* exec\/s:? ([0-9]+).*/\1/p' <<<"$stats")
    rate=$((rate + ${r:-0}))
    r=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$stats")
    [ "${r:-0}" -le "$corpus" ] || corpus=$r
    r=$(sed -nE 's/.* oom\/timeout\/crash: ([0-9]+\/[0-9]+\/[0-9]+).*/\1/p' <<<"$stats")
    failures=${r:-$failures}
  done
}

# A track that takes more than 30 s (a hang, or work out of all proportion to its size) fails;
# the target itself stops decoding after a few seconds of audio.
limitsof() {
  case $1 in
    track) limits=(-max_len=65536 -timeout=30 -rss_limit_mb=2048) ;;
    commandline) limits=(-max_len=4096 -timeout=10) ;;
  esac
}

# Every kept input and regression case through the target once, in one process, no mutation:
# any crash, sanitizer report, leak, timeout or excess of memory fails.
if [ "$mode" = replay ]; then
  for target in "${targets[@]}"; do
    limitsof "$target"
    inputs=()
    while IFS= read -r -d '' input; do inputs+=("$input"); done < <(
      find "fuzz/corpus/$target" "fuzz/regressions/$target" -type f -print0 2>/dev/null | sort -z)
    log="$build/replay-$target.log"
    start=$SECONDS
    if ! "$build/fuzz/fuzz_$target" "${limits[@]}" "${inputs[@]}" >"$log" 2>&1; then
      grep -E 'Running: |ERROR: |SUMMARY: |runtime error|==[0-9]+==|^(from the packets|through the decoder|raw packets)' "$log" |
        tail -n 40 || true
      echo "fuzz_$target: replay FAILED on the last input named above (output in $log)"
      exit 1
    fi
    echo "fuzz_$target: replayed ${#inputs[@]} kept and regression inputs in $((SECONDS - start)) s, no failure"
  done
  exit 0
fi

# What the runs found (build-fuzz/corpus/<target>/) folded into the kept corpus: only inputs that
# reach an edge the kept ones do not are added, so the kept corpus stays minimal for its edges.
# Edges alone (-use_counters=0), not also how often each is hit: that would keep three times the
# inputs (2,709 against 817 from the first campaign's 4,214), too many for the repository.
if [ "$mode" = merge ]; then
  for target in "${targets[@]}"; do
    limitsof "$target"
    kept="fuzz/corpus/$target"
    before=$(find "$kept" -type f | wc -l)
    log="$build/merge-$target.log"
    mkdir -p "$build/corpus/$target"
    if ! "$build/fuzz/fuzz_$target" -merge=1 -use_counters=0 "${limits[@]}" "$kept" "$build/corpus/$target" >"$log" 2>&1; then
      tail -n 20 "$log"
      echo "fuzz_$target: merge FAILED (output in $log)"
      exit 1
    fi
    echo "fuzz_$target: kept corpus $before -> $(find "$kept" -type f | wc -l) inputs, $(du -sk "$kept" | cut -f1) KiB"
  done
  exit 0
fi

# The log of each process: one, or one a worker (libFuzzer writes fuzz-N.log in the folder it runs
# in, so the workers run in a folder of their own, given absolute paths).
logsof() {
  if [ "$workers" = yes ]; then
    logs=("$build/workers-$1"/fuzz-*.log)
  else
    logs=("$build/fuzz-$1.log")
  fi
}

failed=0
root=$PWD
buildpath=$(cd "$build" && pwd)
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/crashes/$target"
  limitsof "$target"
  [ "$target" = track ] && limits+=(-dict="$root/fuzz/track.dict")
  log="$build/fuzz-$target.log"
  rundir=$root
  if [ "$workers" = yes ]; then
    rundir=$buildpath/workers-$target
    rm -rf "$rundir" && mkdir -p "$rundir"
    log="$rundir/fuzz-N.log"
  fi
  echo "== fuzz_$target for $seconds s, $jobs process(es) (output in $log)"
  status=0
  (cd "$rundir" && "$buildpath/fuzz/fuzz_$target" "${options[@]}" "${limits[@]}" \
    -artifact_prefix="$buildpath/crashes/$target/" "$buildpath/corpus/$target" "$root/fuzz/corpus/$target") \
    >"$build/fuzz-$target.log" 2>&1 || status=$?
  logsof "$target"
  laststats "${logs[@]}"
  found=$(find "$build/crashes/$target" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    grep -hE 'ERROR: |SUMMARY: |runtime error|==[0-9]+==|^(from the packets|through the decoder|raw packets)' "${logs[@]}" | head -n 40 || true
    echo "fuzz_$target: FAILED (exit status $status; $found failing input(s) in $build/crashes/$target/)"
  fi
  echo "fuzz_$target: inputs $runs, exec/s $rate, corpus $corpus, oom/timeout/crash $failures"
  [ "$failed" -eq 0 ] || [ "$keepgoing" = yes ] || exit 1
done

# Edges of fuzz_track split between FFmpeg's code and ours: one pass over the kept inputs and the
# seeds, with libFuzzer listing every function it saw (COVERED_FUNC: hits: H edges: C/T NAME
# FILE:LINE). Inputs that failed are not in the corpus, so the pass itself does not fail.
if [[ " ${targets[*]} " == *" track "* ]]; then
  "$build/fuzz/fuzz_track" -runs=0 -print_coverage=1 -timeout=30 -rss_limit_mb=2048 \
    "$build/corpus/track" fuzz/corpus/track >"$build/coverage-track.log" 2>&1 || true
  edges=$(awk '/^COVERED_FUNC: / {
      split($5, counted, "/"); file = $NF; sub(/:[0-9]+$/, "", file)
      if (file ~ /(^|\/)lib(avcodec|avformat|avutil|swresample)\//) ffmpeg += counted[1]; else ours += counted[1]
    }
    END { printf "edges ours %d ffmpeg %d", ours, ffmpeg }' "$build/coverage-track.log")
  logsof track
  laststats "${logs[@]}"
  echo "inputs $runs, exec/s $rate, $edges, corpus $corpus"
fi
exit "$failed"
