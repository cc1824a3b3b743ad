#!/usr/bin/env bash
# scripts/check-binary.sh passes the built programs and refuses what a shipped binary must not be,
# each for its own reason: a program interpreter, shared libraries needed, a static executable
# that is not position-independent, arm64 code with a fused multiply-add of any of the four kinds
# (compiled here by an arm64 compiler, with fusing on and off), unless the C library's math
# sources (CMATH) define the function, and then only that function.
#
#   check_binary_test.sh CHECK [ARM64_CC CMATH PROGRAM...]
#
# The static build gives its own arm64 compiler (zig's), the C library's math sources it compiles
# and the built programs. Without them (the ordinary build) the arm64 code is compiled by Debian's
# clang and lld, and the math sources are a small planted folder. Exits 77 (the skip code CTest is
# told about) when a tool is missing, except in CI (CI=true), where that fails.
set -u
check=$1 cc=${2:-} cmath=${3:-}
shift $(($# < 3 ? $# : 3))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

missing() {
  if [ "${CI:-}" = true ]; then
    echo "check_binary_test: $1 is missing (CI=true: failing instead of skipping)" >&2
    exit 1
  fi
  echo "check_binary_test: $1 is missing, skipping" >&2
  exit 77
}
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14) || missing "llvm-objdump (apt-get install llvm)"
command -v cc >/dev/null || missing "cc (apt-get install gcc)"
if [ -z "$cc" ]; then
  command -v clang >/dev/null || missing "clang (apt-get install clang)"
  command -v ld.lld >/dev/null || missing "ld.lld (apt-get install lld)"
  cc="$work/arm64-cc"
  printf '#!/bin/sh\nexec clang --target=aarch64-linux-gnu "$@"\n' >"$cc"
  chmod +x "$cc"
fi
if [ -z "$cmath" ]; then
  # As musl lays them out: one public function a file, named as the file, its static helpers
  # inside, and a folder for each processor's own versions.
  cmath="$work/math"
  mkdir -p "$cmath/aarch64"
  printf 'static double helper(double a);\ndouble cbrt(double a) { return helper(a); }\n' >"$cmath/cbrt.c"
  printf 'double fabs(double a) { return __builtin_fabs(a); }\n' >"$cmath/aarch64/fabs.c"
  printf 'static inline double specialcase(double a, double b);\ndouble pow(double a, double b) { return specialcase(a, b); }\n' >"$cmath/pow.c"
fi

failed=0
expect() {  # expect pass|refuse WHY REASON FILE [OPTION...]: REASON is in the output (a refusal's cause)
  if "$check" "${@:5}" "$4" >"$work/out" 2>&1; then outcome=pass; else outcome=refuse; fi
  if [ "$outcome" != "$1" ]; then
    echo "FAILED: $2 should $1, got: $(cat "$work/out")"; failed=1
  elif ! grep -qF -- "$3" "$work/out"; then
    echo "FAILED: $2 should $1 saying \"$3\", got: $(cat "$work/out")"; failed=1
  else
    echo "ok: $2 ($(cat "$work/out"))"
  fi
}
for program in "$@"; do expect pass "the built $(basename "$program")" passes "$program" --c-math "$cmath"; done

expect refuse "a dynamically linked program" "has a program interpreter" /bin/sh
printf '#include <stdio.h>\nint g(void) { return puts("x"); }\n' >"$work/g.c"
cc -shared -fPIC "$work/g.c" -o "$work/g.so" || exit 1  # the machine's compiler: it needs libc.so
expect refuse "a shared library that needs another" "needs shared libraries" "$work/g.so"
printf 'void _start(void) { for (;;) {} }\n' >"$work/start.c"
cc -static -no-pie -nostdlib "$work/start.c" -o "$work/fixed" || exit 1
expect refuse "a static executable of fixed addresses" "not position-independent" "$work/fixed"
# Position-independent and needing no library, yet started by the system's loader.
cc -fPIE -pie -nostdlib "$work/start.c" -o "$work/interpreted" || exit 1
expect refuse "a program with an interpreter and no library" "has a program interpreter" "$work/interpreted"

# Each of the four fused forms alone, and the same code unfused.
printf 'double f(double a, double b, double c) { return a * b + c; }\n' >"$work/fmadd.c"
printf 'double f(double a, double b, double c) { return c - a * b; }\n' >"$work/fmsub.c"
printf 'double f(double a, double b, double c) { return -(a * b) - c; }\n' >"$work/fnmadd.c"
printf 'double f(double a, double b, double c) { return a * b - c; }\n' >"$work/fnmsub.c"
for form in fmadd fmsub fnmadd fnmsub; do
  "$cc" -O2 -ffp-contract=fast -c "$work/$form.c" -o "$work/$form.o" &&
    "$cc" -O2 -ffp-contract=off -c "$work/$form.c" -o "$work/$form-unfused.o" || exit 1
  "$objdump" -d --no-show-raw-insn "$work/$form.o" |
    grep -qE "[[:space:]]$form[[:space:]]" || { echo "FAILED: the compiler made no $form of $form.c"; failed=1; }
  expect refuse "arm64 code with $form" "1 scalar fused multiply-adds in its arm64 code, in f (1)" "$work/$form.o"
  expect pass "the same code unfused" passes "$work/$form-unfused.o"
done
# A function named as one of the C library's math functions may fuse, given its sources; beside it,
# a function of ours may not.
printf 'double cbrt(double a) { return a * a + a; }\n' >"$work/m.c"
printf 'double cbrt(double a) { return a * a + a; }\ndouble ours(double a) { return a * a + a; }\n' >"$work/mo.c"
"$cc" -O2 -ffp-contract=fast -c "$work/m.c" -o "$work/m.o" &&
  "$cc" -O2 -ffp-contract=fast -c "$work/mo.c" -o "$work/mo.o" || exit 1
expect refuse "a fused C math function, without the C library's sources" "in cbrt (1)" "$work/m.o"
expect pass "a fused C math function, with the C library's sources" "math functions (cbrt)" "$work/m.o" --c-math "$cmath"
expect refuse "a fused function of ours beside it" "in ours (1)" "$work/mo.o" --c-math "$cmath"
# A math folder without processors' folders below it is read all the same (it once ended the
# check silently).
mkdir -p "$work/flatmath"
printf 'double cbrt(double a) { return a; }\n' >"$work/flatmath/cbrt.c"
expect pass "a fused C math function, the sources in one flat folder" "math functions (cbrt)" "$work/m.o" --c-math "$work/flatmath"
# Link-time optimisation renames the C library's own helpers (musl's pow calls specialcase, which
# the static arm64 binary carries as specialcase.NNN): the name, a dot and digits is still theirs,
# and nothing looser.
# Each in a file of its own name: zig's compiler cache may take a rewritten file of the same size
# for the one it already compiled.
renamed() {  # renamed SYMBOL: a fused function under that name, in $work/r-SYMBOL.o
  printf 'double f(double a) __asm__("%s");\ndouble f(double a) { return a * a + a; }\n' "$1" >"$work/r-$1.c"
  "$cc" -O2 -ffp-contract=fast -c "$work/r-$1.c" -o "$work/r-$1.o" || exit 1
}
for name in specialcase.123 cbrt.7; do
  renamed "$name"
  expect pass "a fused C math function renamed $name" "math functions ($name)" "$work/r-$name.o" --c-math "$cmath"
done
for name in specialcase.lto specialcase.1.2 specialcase. specialcase7 ours.123 .123; do
  renamed "$name"
  expect refuse "a fused function named $name" "in $name (1)" "$work/r-$name.o" --c-math "$cmath"
done
exit $failed
