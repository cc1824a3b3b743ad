#!/usr/bin/env python3
"""Compiles every test file for x86_64 macOS with the cross toolchain, to catch what would not
build on a Mac (Linux-only headers and calls). Nothing is linked or run: the tests need a Mac.

  compile_tests.py BUILD

BUILD is a native build folder configured with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON: its compile
commands give each test file's definitions and include folders. Folders of the build machine's
system (/usr/...) are left out, as its own C headers must not reach a macOS compile; the
header-only and test libraries found there (GoogleTest, nlohmann-json) are linked into the build
folder and given alone.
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


def main(build):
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
    failed = []
    for command in tests:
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
        argv = [COMPILER, "-fsyntax-only", "-Werror", *kept, "-isystem", links, command["file"]]
        result = subprocess.run(argv, cwd=command["directory"], capture_output=True, text=True)
        name = os.path.relpath(command["file"], ROOT)
        print(f"{'ok  ' if result.returncode == 0 else 'FAIL'} {name}", flush=True)
        if result.returncode != 0:
            print(result.stderr, file=sys.stderr)
            failed.append(name)
    print(f"compiled {len(tests) - len(failed)} of {len(tests)} test files for x86_64 macOS")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
