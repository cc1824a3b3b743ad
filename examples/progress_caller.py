#!/usr/bin/env python3
"""A calling program's use of speaker-levels: it shows the tool's progress as a bar and turns the
exit status into a message for the person waiting.

usage: progress_caller.py TOOL [--folder DIR] [--keep] SPEAKERS WINDOWS_PER_SECOND TRACK...
       progress_caller.py --help

The tracks must already lie in the working folder (DIR with --folder). Progress comes on a pipe
whose write end the tool gets as SPEAKER_LEVELS_PROGRESS_FD; everything after TOOL is the tool's
own command line, handed over as it is.
"""

import json
import os
import subprocess
import sys

# What each exit status means for the person, not for a developer.
MESSAGES = {
    0: "Done: the levels are ready.",
    64: "Something went wrong inside the app (the measuring tool was called wrongly).",
    65: "A recording is damaged or in a format that cannot be read.",
    66: "A recording is missing.",
    70: "Something went wrong inside the measuring tool.",
    73: "The result cannot be saved in the recordings folder.",
    74: "Reading or saving failed part way; the disk may be full or failing.",
    77: "The app may not read, save or remove files in the recordings folder.",
}


def bar(fraction, width=30):
    filled = int(fraction * width)
    return "[" + "#" * filled + "-" * (width - filled) + "]"


def counted(number, what):
    return f"{number} {what}" if number == 1 else f"{number} {what}s"


def main(argv):
    usage = __doc__[__doc__.index("usage: "):__doc__.index("\n\n", __doc__.index("usage: "))]
    if argv[1:2] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if len(argv) < 2:
        print(usage, file=sys.stderr)
        return 2
    read, write = os.pipe()
    environment = dict(os.environ, SPEAKER_LEVELS_PROGRESS_FD=str(write))
    try:
        tool = subprocess.Popen(argv[1:], env=environment, pass_fds=(write,), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except OSError as error:  # no such program, or not one that can be run
        print(f"progress_caller.py: cannot start {argv[1]}: {error.strerror}", file=sys.stderr)
        return 2
    finally:
        os.close(write)  # the tool holds the only write end: the pipe ends when the tool does
    with os.fdopen(read, encoding="utf-8") as lines:
        for line in lines:
            event = json.loads(line)
            if event.get("done"):
                print(f"\n{counted(event['speakers'], 'speaker')}, {counted(event['readings'], 'reading')}; "
                      f"{counted(event['removed'], 'track')} removed")
            else:
                print(f"\rspeaker {event['speaker']}/{event['speakers']} {event['track']} "
                      f"{bar(event['fraction'])} {int(event['fraction'] * 100):3d}%", end="", flush=True)
    error = tool.stderr.read().decode("utf-8", "replace").strip()  # one line, only on failure
    status = tool.wait()
    print()
    print(MESSAGES.get(status, f"The measuring tool stopped unexpectedly (status {status})."))
    if error:
        print(f"(details for support: {error})")
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
