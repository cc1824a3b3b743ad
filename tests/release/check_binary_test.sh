#!/usr/bin/env bash
# scripts/check-binary.sh passes the built programs and refuses what a shipped binary must not be:
# one with a program interpreter, one that needs shared libraries, a static executable that is
# not position-independent, arm64 code with a fused multiply-add (compiled here by the build's
# own arm64 compiler, with fusing on and off), unless the C library's math sources (CMATH) define
# the function, and then only that function (or its name as link-time optimisation renames it).
#
#   check_binary_test.sh CHECK ARM64_CC CMATH PROGRAM...
set -u
check=$1 cc=$2 cmath=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
expect() {  # expect pass|refuse WHY FILE [OPTION...]
  if "$check" "${@:4}" "$3" >"$work/out" 2>&1; then outcome=pass; else outcome=refuse; fi
  if [ "$outcome" = "$1" ]; then echo "ok: $2 ($(cat "$work/out"))"
  else echo "FAILED: $2 should $1, got: $(cat "$work/out")"; failed=1; fi
}
for program in "$@"; do expect pass "the built $(basename "$program")" "$program" --c-math "$cmath"; done
expect refuse "a dynamically linked program" /bin/sh
printf 'double f(double a, double b, double c) { return a * b + c; }\n' >"$work/f.c"
printf '#include <stdio.h>\nint g(void) { return puts("x"); }\n' >"$work/g.c"
cc -shared -fPIC "$work/g.c" -o "$work/g.so" || exit 1  # the machine's compiler: it needs libc.so
expect refuse "a shared library that needs another" "$work/g.so"
printf 'void _start(void) { for (;;) {} }\n' >"$work/start.c"
cc -static -no-pie -nostdlib "$work/start.c" -o "$work/fixed" || exit 1
expect refuse "a static executable of fixed addresses" "$work/fixed"
"$cc" -O2 -ffp-contract=fast -c "$work/f.c" -o "$work/fused.o" &&
  "$cc" -O2 -ffp-contract=off -c "$work/f.c" -o "$work/unfused.o" || exit 1
expect refuse "arm64 code with a fused multiply-add" "$work/fused.o"
expect pass "the same code unfused" "$work/unfused.o"
# A function named as one of the C library's math functions may fuse, given its sources; beside it,
# a function of ours may not.
printf 'double cbrt(double a) { return a * a + a; }\n' >"$work/m.c"
printf 'double cbrt(double a) { return a * a + a; }\ndouble ours(double a) { return a * a + a; }\n' >"$work/mo.c"
"$cc" -O2 -ffp-contract=fast -c "$work/m.c" -o "$work/m.o" &&
  "$cc" -O2 -ffp-contract=fast -c "$work/mo.c" -o "$work/mo.o" || exit 1
expect refuse "a fused C math function, without the C library's sources" "$work/m.o"
expect pass "a fused C math function, with the C library's sources" "$work/m.o" --c-math "$cmath"
expect refuse "a fused function of ours beside it" "$work/mo.o" --c-math "$cmath"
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
  expect pass "a fused C math function renamed $name" "$work/r-$name.o" --c-math "$cmath"
done
for name in specialcase.lto specialcase.1.2 specialcase. specialcase7 ours.123 .123; do
  renamed "$name"
  expect refuse "a fused function named $name" "$work/r-$name.o" --c-math "$cmath"
done
exit $failed
