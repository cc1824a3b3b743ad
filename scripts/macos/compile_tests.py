#!/usr/bin/env python3
"""Compiles every test file for x86_64 macOS with the cross toolchain, to catch what would not
build on a Mac (Linux-only headers and calls). Nothing is linked or run: the tests need a Mac.

  compile_tests.py BUILD [FFMPEG_INCLUDE]

BUILD is a native build folder configured with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON: its compile
commands give each test file's definitions and include folders. Folders of the build machine's
system (/usr/...) are left out, as its own C headers must not reach a macOS compile; the
header-only and test libraries found there (GoogleTest, nlohmann-json) are linked into the build
folder and given alone. FFMPEG_INCLUDE is the include folder of an FFmpeg built for macOS (the
macOS release's, build-macos-x86_64/ffmpeg/include), for the test files that use FFmpeg's API
themselves (the reference decoder); without it they fail, as the machine's headers are left out.
"""
import json
import os
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
COMPILER = os.path.join(ROOT, ".cache", "macos-toolchain", "bin", "x86_64-macos-c++")
HOST_HEADERS = ["gtest", "gmock", "nlohmann"]
# Files that need a header of the macOS SDK that zig 0.11 does not ship: left out, and named.
TOOLCHAIN_GAPS = {os.path.join("tests", "terminal_test.cpp"): "<util.h> (openpty), which zig's macOS headers lack"}


def main(build, ffmpeg_include=None):
    build = os.path.abspath(build)
    links = os.path.join(build, "macos-host-headers")
    os.makedirs(links, exist_ok=True)
    for folder in HOST_HEADERS:
        link = os.path.join(links, folder)
        if not os.path.lexists(link):
            os.symlink(os.path.join("/usr/include", folder), link)
    commands = json.load(open(os.path.join(build, "compile_commands.json")))
    tests = [c for c in commands if os.path.relpath(c["file"], ROOT).startswith("tests" + os.sep)]
    if not tests:
        sys.exit(f"compile_tests: no test file in {build}/compile_commands.json")
    failed, left = [], []
    for command in tests:
        name = os.path.relpath(command["file"], ROOT)
        if name in TOOLCHAIN_GAPS:
            print(f"left out {name}: it needs {TOOLCHAIN_GAPS[name]}", flush=True)
            left.append(name)
            continue
        words = command["arguments"] if "arguments" in command else shlex.split(command["command"])
        kept, skip = [], False
        for word in words[1:]:
            if skip:
                skip = False
            elif word in ("-o", "-c"):
                skip = word == "-o"
            elif word in ("-I", "-isystem"):
                kept.append(word)
            elif word.startswith("/usr/") and kept and kept[-1] in ("-I", "-isystem"):
                kept.pop()
            elif word.startswith(("-I/usr/", "-isystem/usr/")) or word == command["file"]:
                pass
            else:
                kept.append(word)
        # Compiled to an object, which is thrown away: zig's -fsyntax-only fails on a file that compiles.
        objects = os.path.join(build, "macos-test-objects")
        os.makedirs(objects, exist_ok=True)
        output = os.path.join(objects, os.path.basename(command["file"]) + ".o")
        ffmpeg = ["-isystem", os.path.abspath(ffmpeg_include)] if ffmpeg_include else []
        argv = [COMPILER, "-c", "-o", output, "-Werror", *kept, "-isystem", links, *ffmpeg, command["file"]]
        result = subprocess.run(argv, cwd=command["directory"], capture_output=True, text=True)
        print(f"{'ok  ' if result.returncode == 0 else 'FAIL'} {name}", flush=True)
        if result.returncode != 0:
            print(result.stderr, file=sys.stderr)
            failed.append(name)
    print(f"compiled {len(tests) - len(failed) - len(left)} of {len(tests)} test files for x86_64 macOS"
          f" ({len(failed)} failed, {len(left)} left out)")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
