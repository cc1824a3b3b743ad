#!/usr/bin/env python3
"""What the project says about the tool stays what the tool does. Each fact has one source, and
every copy of it is checked against that source:

- the exit statuses: the enum of src/common/failure.hpp, each value with its sysexits.h name in
  its comment; copied in --help, the man page's EXIT STATUS, the callers' table in
  docs/callers.md, the example callers (examples/progress_caller.py, the Swift one in
  docs/callers.md, the batch and Slurm examples), which must give every status a message of its
  own, and the system-call sweep's statuses for an error that fits no class;
- the usage: the tool's own --help (its usage lines and options; --help and --version must work);
  copied in the man page's SYNOPSIS and the tags of its OPTIONS (each way: none missing, none
  more), and the README's usage block and section; the same for the viewer, its man page and the
  README's line on it;
- the options of a run (--help's first usage line): each named in the README's Usage and in
  docs/callers.md, which quote the line the tool fails with for an unknown option as it says it;
- the memory in the README's opening: bench/README.md's table of memory by container;
- the flags the image's test passes podman: in docs/packaging.md's command and the README's
  container paragraph;
- the viewer's turn rule: the defaults of struct turnrule (src/view/turns.hpp); copied in the
  viewer's --help and man page (threshold, bridge, shortest turn) and docs/view.md's rule;
- the formats read: cmake/formats.cmake (demuxers, decoders, parsers); copied in the README's
  format table and lists and the man page's FORMATS, whose entry for a demuxer must say what the
  README's row says;
- the pages shipped with the README (what `cmake --install` puts in the documentation folder):
  every link in them leads to a file shipped beside them, and to a heading there when it names
  one.

    documentation_test.py [--plants] SOURCE_DIR BUILD_DIR CMAKE TOOL VIEWER [EMULATOR WORDS...]

With --plants it checks the check: it runs itself on the tree as it is, which must pass, and once
for each of a table of planted faults (PLANTS, below), which must fail with that fault's message.
"""
import ast
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

# A plant: what it is, the file it changes, a pattern in that file and what replaces it (None for
# no change), a line added to the tool's --help (or None), and the message it must fail with.
PLANTS = [
    ("--version's entry dropped from the man page's OPTIONS", "docs/speaker-levels.1",
     r"\.TP\n\.B \\-\\-version\n(?:[^.].*\n)+", "", None,
     "docs/speaker-levels.1's OPTIONS: --version is missing"),
    ("an option in --help that the man page names only in prose", "docs/speaker-levels.1",
     r"(?m)^\.SH OPTIONS\n", r"\g<0>There is no \\-q or \\-\\-quiet: standard error stays silent anyway.\n",
     "  -q, --quiet  no progress line\n", "docs/speaker-levels.1's OPTIONS: --quiet is missing"),
    ("an option in the man page's OPTIONS that --help lacks", "docs/speaker-levels.1",
     r"(?m)^\.SH OUTPUT\n", r".TP\n.B \\-\\-quiet\nno progress line\n\g<0>", None,
     "docs/speaker-levels.1's OPTIONS: --quiet is not in --help"),
    ("--threshold's entry dropped from the viewer's man page", "docs/speaker-levels-view.1",
     r"\.TP\n\.BI \\-\\-threshold.*\n(?:[^.].*\n)+", "", None,
     "docs/speaker-levels-view.1's OPTIONS: --threshold is missing"),
    ("a status changed in docs/callers.md", "docs/callers.md", r"(?m)^\| 74 \| `EX_IOERR`", "| 75 | `EX_IOERR`",
     None, "docs/callers.md's exit-status table: 74 (EX_IOERR) is missing"),
    ("the turn rule's bridge changed", "src/view/turns.hpp", r"double bridge = 0\.8;", "double bridge = 0.7;", None,
     "docs/view.md's rule: the rule's bridge: 0.8, not 0.7"),
    ("the jitter joined up changed in the README", "README.md", r"within 40 ms of where", "within 50 ms of where",
     None, "the README's timeline: jittermilliseconds is stated as [50], not [40]"),
    ("a format row dropped from the README", "README.md", r"(?m)^\| Wave64 \| `w64` \|.*\n", "", None,
     "the README's format table: w64 is missing"),
    ("another text in a FORMATS entry of the man page", "docs/speaker-levels.1", r"(?m)^Wave64: as WAV$",
     "Wave64: as AIFF", None, "the man page's FORMATS: ('w64',) is 'Wave64: as AIFF', not 'Wave64: as WAV'"),
    ("a decoder dropped from the man page's list", "docs/speaker-levels.1", r"(?m)^gsm_ms ", "", None,
     "the man page's decoders: gsm_ms is missing"),
    ("a link to a heading the page does not have", "README.md", r"callers\.md#progress-for-a-calling-program\)",
     "callers.md#progress-of-a-calling-program)", None,
     "shipped README.md: the link docs/callers.md#progress-of-a-calling-program names no heading there"),
    ("a status dropped from the Slurm example's meaning()", "examples/slurm/run-array.sh", r"(?m)^    74\) echo .*\n",
     "", None, "examples/slurm/run-array.sh's meaning(): 74 is missing"),
    ("run-many.sh's usage naming an option the batch example's README does not give", "examples/batch/run-many.sh",
     r'(?m)^(  echo "usage: run-many\.sh) ', r"\1 [--dry-run] ", None,
     "examples/batch/README.md's command line of run-many.sh: "
     "[--dry-run] [--rate N] [--jobs J] [--image IMAGE | --binary TOOL] DIR is missing"),
    ("a command of local-cluster.sh that the Slurm README does not give", "examples/slurm/local-cluster.sh",
     r'(\| stop DIR)"', r'\1 | status DIR"', None,
     "examples/slurm/README.md's commands of local-cluster.sh: status is missing"),
    ("an option in --help that the README's Usage does not name", None, None, None,
     "  --dry-run     remove nothing\n", "the README's Usage: --dry-run is not named"),
    ("the README quoting a wrong option's line otherwise than the tool", "README.md",
     r"`unknown option --hlep; see --help`", "`unknown option: --hlep`", None,
     "the README's Usage: the tool says `unknown option --hlep; see --help` for --hlep, not quoted there"),
    ("the static release's memory in the README's opening beyond the bench table", "README.md",
     r"3 to 8 MiB in all", "3 to 7 MiB in all", None,
     "the README's opening: 3 to 7 MiB for the static release, where bench/README.md's table gives 3 to 8"),
    ("the podman command of docs/packaging.md without a flag the image's test passes", "docs/packaging.md",
     r"--cgroup-manager cgroupfs run", "run", None,
     "docs/packaging.md's podman command: --cgroup-manager cgroupfs, which the image's test passes, is missing"),
]

# A copy of the programs that runs them as they are but for a line added to the tool's --help.
WRAPPER = """import subprocess, sys
done = subprocess.run({real!r} + sys.argv[1:], stdout=subprocess.PIPE, text=True)
added = {added!r} if sys.argv[1:] == ["--help"] else ""
sys.stdout.write(done.stdout.replace("  -h, --help", added + "  -h, --help", 1))
sys.exit(done.returncode)
"""


def plants(source, build, cmake, tool, viewer, *emulator):
    """Runs this test on the tree and on each plant, laid over a copy of the file it changes."""
    wrong = 0
    for name, path, pattern, replacement, added, message in [("the tree as it is",) + (None,) * 5] + PLANTS:
        with tempfile.TemporaryDirectory() as overlay:
            if path:
                with open(os.path.join(source, path), encoding="utf-8") as file:
                    text, count = re.subn(pattern, replacement, file.read(), count=1)
                if not count:
                    print(f"WRONG: {name}: {pattern} is not in {path}")
                    wrong += 1
                    continue
                os.makedirs(os.path.dirname(os.path.join(overlay, path)), exist_ok=True)
                with open(os.path.join(overlay, path), "w", encoding="utf-8") as file:
                    file.write(text)
            wrappers = []
            for program, extra in ((tool, added or ""), (viewer, "")):
                wrappers.append(os.path.join(overlay, f"{len(wrappers)}.py"))
                with open(wrappers[-1], "w", encoding="utf-8") as file:
                    file.write(WRAPPER.format(real=list(emulator) + [program], added=extra))
            done = subprocess.run([sys.executable, __file__, "--overlay", overlay, source, build, cmake, *wrappers,
                                   sys.executable], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if message is None and done.returncode == 0:
            print(f"ok: {name} passes")
        elif message and done.returncode == 1 and f"FAILED: {message}\n" in done.stdout:
            print(f"ok: {name}: {message}")
        else:
            print(f"WRONG: {name}: status {done.returncode}, expected {message or 'a pass'}:\n{done.stdout}")
            wrong += 1
    print(f"documentation plants: {wrong} wrong" if wrong else
          f"documentation plants: the tree passes and each of {len(PLANTS)} plants fails for its own reason")
    return 1 if wrong else 0


if sys.argv[1] == "--plants":
    sys.exit(plants(*sys.argv[2:]))
overlay = None  # a folder whose files stand in for the tree's (a plant's)
if sys.argv[1] == "--overlay":
    overlay = sys.argv[2]
    del sys.argv[1:3]
source, build, cmake = sys.argv[1:4]
emulator = sys.argv[6:]  # in a cross build, the programs run through it
programs = {"speaker-levels": emulator + [sys.argv[4]], "speaker-levels-view": emulator + [sys.argv[5]]}
problems = []


def read(path):
    planted = os.path.join(overlay, path) if overlay else ""
    with open(planted if os.path.isfile(planted) else os.path.join(source, path), encoding="utf-8") as file:
        return file.read()


def section(text, start, end_pattern):
    """The text from the line that starts with `start` to the next line matching end_pattern."""
    begin = text.index(start)
    end = re.compile(end_pattern, re.M).search(text, begin + len(start))
    return text[begin : end.start() if end else len(text)]


def same(what, found, expected, source="the source"):
    """Records how `found` (a list, dict or set) differs from `expected`, taken from `source`."""
    if found == expected:
        return
    if isinstance(expected, list):
        problems.append(f"{what}: {found}, not {expected}")
    elif isinstance(expected, dict):
        for key in sorted(set(expected) | set(found), key=str):
            if key not in found:
                problems.append(f"{what}: {key} ({expected[key]}) is missing")
            elif key not in expected:
                problems.append(f"{what}: {key} ({found[key]}) is not in {source}")
            elif found[key] != expected[key]:
                problems.append(f"{what}: {key} is {found[key]!r}, not {expected[key]!r}")
    else:
        for key in sorted(expected - found, key=str):
            problems.append(f"{what}: {key} is missing")
        for key in sorted(found - expected, key=str):
            problems.append(f"{what}: {key} is not in {source}")


# ---- roff, as far as the man page uses it

ESCAPES = [("\\-", "-"), ("\\(*m", "μ"), ("\\(mu", "×"), ("\\(pc", "·"), ("\\(em", "—"), ("\\&", ""),
           ("\\e", "\\")]


def rofftext(line):
    """The text a line of the man page shows; None for a line that only lays out (.TP, .PP)."""
    if line.startswith("."):
        macro, _, rest = line.partition(" ")
        words = [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]
        if macro in (".B", ".I"):
            line = " ".join(words)
        elif macro in (".BR", ".RB", ".IR", ".RI", ".BI", ".IB"):
            line = "".join(words)  # alternating fonts, no space between
        else:
            return None
    line = re.sub(r"\\f[BIRP]", "", line)
    for escape, text in ESCAPES:
        line = line.replace(escape, text)
    return line


def mansection(man, name):
    return section(man, f".SH {name}\n", r"^\.SH ").split("\n")[1:]


def words(text):
    return " ".join(text.split())


# ---- the exit statuses

failure = read("src/common/failure.hpp")
statuses = {}
enum = re.search(r"enum class failurekind \{\n(.*?)\n\};", failure, re.S)
for line in enum.group(1).split("\n") if enum else []:
    line = line.strip()
    if not line or line.startswith("//"):
        continue
    match = re.fullmatch(r"\w+ = (\d+),\s*// (EX_[A-Z]+): .+", line)
    if match:
        statuses[int(match.group(1))] = match.group(2)
    else:
        problems.append(f'failure.hpp: not "kind = STATUS,  // EX_NAME: what": {line}')
if not statuses:
    problems.append("failure.hpp: no exit status found in enum class failurekind")


def run(program, *arguments):
    return subprocess.run(programs[program] + list(arguments), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)


helped = run("speaker-levels", "--help")
helptext = helped.stdout
if helped.returncode != 0 or not helptext:
    problems.append(f"--help: status {helped.returncode}, standard output {helptext!r}")
same("--help's exit statuses", {int(s): n for s, n in re.findall(r"^ +(\d+) (EX_[A-Z]+) ", helptext, re.M)},
     statuses)

man = read("docs/speaker-levels.1")
manstatus = "\n".join(mansection(man, "EXIT STATUS"))
manlisted = re.findall(r'^\.BR (\d+) " \((EX_[A-Z]+)\)"$', manstatus, re.M)
same("the man page's EXIT STATUS", {int(s): n for s, n in manlisted}, statuses)
if not re.search(r"^\.B 0$", manstatus, re.M):
    problems.append("the man page's EXIT STATUS: 0 is missing")

callers = read("docs/callers.md")
table = section(callers, "## Exit status and errors", r"^## ")
same("docs/callers.md's exit-status table",
     {int(s): n for s, n in re.findall(r"^\| (\d+) \| `(EX_[A-Z]+)` \|", table, re.M)}, statuses)
if not re.search(r"^\| 0 \| \|", table, re.M):
    problems.append("docs/callers.md's exit-status table: 0 is missing")
# The table of what a failed run leaves: every status it gives is one the tool has.
leaves = section(table, "What a failed run leaves behind", r"^## |\Z")
for row in re.findall(r"^\|[^|]*\| ([0-9, or]+) \|", leaves, re.M):
    for status in re.findall(r"\d+", row):
        if int(status) not in statuses:
            problems.append(f"docs/callers.md, what a failed run leaves behind: {status} is not an exit status")

every = set(statuses) | {0}
example = ast.parse(read("examples/progress_caller.py"))
messages = [ast.literal_eval(node.value) for node in ast.walk(example)
            if isinstance(node, ast.Assign) and any(getattr(t, "id", "") == "MESSAGES" for t in node.targets)]
same("examples/progress_caller.py's MESSAGES", set(messages[0]) if messages else set(), every)
swift = re.search(r"```swift\n(.*?)```", callers, re.S)
cases = re.findall(r"case (\d+):", swift.group(1) if swift else "")
same("the Swift caller's message(forStatus:)", {int(s) for s in cases}, every)

# The batch and Slurm examples' meaning() tells every status of the tool (and the batch one the
# container's own, 125 to 127, besides); the system-call sweep allows any of the tool's statuses
# where an error fits none.
for script in ("examples/batch/run-many.sh", "examples/slurm/run-array.sh"):
    meaning = re.search(r"^meaning\(\) \{\n(.*?)^\}", read(script), re.S | re.M)
    same(f"{script}'s meaning()",
         {int(s) for s in re.findall(r"^ +(\d+)\)", meaning.group(1) if meaning else "", re.M)}, every)
# The examples' READMEs give each script's command line as its usage line says it: the batch
# example's whole, the local Slurm cluster's by its commands.
def usageline(script):
    said = re.search(rf'^  echo "usage: {re.escape(os.path.basename(script))} (.*)" >&2$', read(script), re.M)
    return said.group(1) if said else ""


same("examples/batch/README.md's command line of run-many.sh",
     set(re.findall(r"^examples/batch/run-many\.sh (.*)$", read("examples/batch/README.md"), re.M)),
     {usageline("examples/batch/run-many.sh")}, "run-many.sh's usage")
same("examples/slurm/README.md's commands of local-cluster.sh",
     set(re.findall(r"^sudo examples/slurm/local-cluster\.sh (\w+) ", read("examples/slurm/README.md"), re.M)),
     {form.split()[0] for form in usageline("examples/slurm/local-cluster.sh").split(" | ") if form},
     "local-cluster.sh's usage")
sweep = re.search(r'^ +\*\) echo "([0-9 ]+)" ;;$', read("tests/robustness/syscall_faults_test.sh"), re.M)
same("tests/robustness/syscall_faults_test.sh's statuses for any error",
     {int(s) for s in sweep.group(1).split()} if sweep else set(), set(statuses))

# ---- the usage, of the tool and of the viewer

OPTION = r"(?<![\w\\-])--?[a-zA-Z][\w-]*"


def usageof(program):
    """The usage lines and the options of the program's --help. The options that its last usage
    line names (--help, --version) are run, to show that they work."""
    helptext = run(program, "--help").stdout
    usage = []
    for line in helptext.split("\n"):
        if line.startswith("usage: ") or (usage and line.startswith("       ") and line.strip()):
            usage.append(words(line.removeprefix("usage: ")))
        elif usage:
            break
    options = set()
    for line in re.findall(r"^  (-.*)$", helptext, re.M):  # "  -h, --help  this text"
        options.update(re.findall(OPTION, line.split("  ")[0]))
    if not usage or not options:
        problems.append(f"{program} --help: no usage line or no options: {helptext!r}")
        return usage, options
    for option in sorted(set(re.findall(OPTION, usage[-1])) & options):
        done = run(program, option)
        if done.returncode != 0 or not done.stdout or done.stderr:
            problems.append(f"{program} {option}: status {done.returncode}, standard error {done.stderr!r}")
    return usage, options


def checkusage(program, page, readmelines, forms=None):
    """The man page's SYNOPSIS and the options its OPTIONS tags (the line after each .TP), and the
    README's usage lines (all, or the first `forms`), against the program's --help. Returns its
    options."""
    usage, options = usageof(program)
    man = read(page)
    synopsis = [""]
    for line in mansection(man, "SYNOPSIS"):
        if line == ".br":
            synopsis.append("")
        elif (text := rofftext(line)) is not None:
            synopsis[-1] += " " + text
    same(f"{page}'s SYNOPSIS", [words(line) for line in synopsis], usage)
    manoptions, tag = set(), False
    for line in mansection(man, "OPTIONS"):
        if tag and (text := rofftext(line)) is not None:
            manoptions.update(re.findall(OPTION, text))
        tag = line == ".TP"
    same(f"{page}'s OPTIONS", manoptions, options, "--help")
    same(f"the README's usage of {program}", readmelines, usage[:forms])
    return options


readme = read("README.md")
readmeusage = section(readme, "## Usage", r"^## ")
block = re.search(r"```\n(.*?)```", readmeusage, re.S)
readmelines = [words(line) for line in block.group(1).strip().split("\n")] if block else []
options = checkusage("speaker-levels", "docs/speaker-levels.1", readmelines)
# The options the Usage section's text names: `--help`, `speaker-levels --version`.
spans = set(re.findall(r"`(?:speaker-levels )?(--?[a-z][\w-]*)`", readmeusage))
same("the options the README's Usage names", spans | options, options)
# The viewer's first form opens the README's section on it.
viewer = re.search(r"^`(speaker-levels-view [^`]*)`", section(readme, "## Seeing a result", r"^## "), re.M)
checkusage("speaker-levels-view", "docs/speaker-levels-view.1", [viewer.group(1)] if viewer else [], forms=1)


def checkrunoptions(options):
    """The options of a run (those --help's first usage line names) are each named in the README's
    Usage and in docs/callers.md; and the line a wrong option fails with is the one both quote."""
    helplines = run("speaker-levels", "--help").stdout.split("\n")
    first = next((line for line in helplines if line.startswith("usage: ")), "")
    runoptions = set(re.findall(OPTION, first)) & options
    if not runoptions:
        problems.append(f"--help's usage line names no option of a run: {first!r}")
    named = set(re.findall(r"`(?:speaker-levels )?(--?[a-z][\w-]*)[^`]*`", readmeusage))
    for option in sorted(options - named):
        problems.append(f"the README's Usage: {option} is not named")
    for option in sorted(runoptions - set(re.findall(r"`(--?[a-z][\w-]*)[^`]*`", callers))):
        problems.append(f"docs/callers.md: {option} is not named")
    wrong = run("speaker-levels", "--hlep")
    said = wrong.stderr.removeprefix("speaker-levels: error: ").rstrip("\n")
    if wrong.returncode != 64 or wrong.stdout or not wrong.stderr.startswith("speaker-levels: error: "):
        problems.append(f"speaker-levels --hlep: status {wrong.returncode}, {wrong.stdout!r}, {wrong.stderr!r}")
    for where, text in (("the README's Usage", readmeusage), ("docs/callers.md", callers)):
        if "unknown option" in text and f"`{said}`" not in text:
            problems.append(f"{where}: the tool says `{said}` for --hlep, not quoted there")


checkrunoptions(options)

# ---- the memory the README's opening gives, against bench/README.md's table

# The containers whose demuxer indexes every packet: the opening gives them apart.
INDEXING = ("mov", "caf")


def checkopeningmemory():
    """The opening's figures: the growth from one hour to ten and the range in all, for both
    builds, of every container but the indexing ones, and those two's own peaks, each as the
    table of bench/README.md's Memory by container gives it (ranges widened to whole MiB,
    single figures rounded)."""
    table = section(read("bench/README.md"), "## Memory by container", r"^## ")
    rows = {}
    for container, *figures in re.findall(r"^\| `(\w+)` \|[^|]*\|[^|]*\|" + r" ([-+\d.]+) \|" * 6 + "$",
                                          table, re.M):
        rows[container] = [float(f) for f in figures]  # system 1 h, 10 h, growth; static 1 h, 10 h, growth
    if not rows or not all(c in rows for c in INDEXING):
        problems.append(f"bench/README.md's Memory by container: no table with {', '.join(INDEXING)}")
        return
    plain = [f for c, f in rows.items() if c not in INDEXING]
    opening = words(readme[: readme.index("\n## ")])
    found = re.search(r"at most (\d+) MiB more for ten hours than for one \((\d+) to (\d+) MiB in all for the "
                      r"static release, (\d+) to (\d+) MiB for the system build", opening)
    indexed = re.search(r"MP4, M4A and MOV \([^:]*: (\d+) MiB at 1 hour and (\d+) MiB at 10 hours for the static "
                        r"release, (\d+) and (\d+) MiB for the system build\) and CAF \([^:]*: (\d+) and (\d+) "
                        r"MiB, (\d+) and (\d+) MiB\)", opening)
    if not found or not indexed:
        problems.append("the README's opening: no sentence on memory in the form this test reads")
        return
    given = [int(g) for g in found.groups()]
    growth = math.ceil(max(max(f[2], f[5]) for f in plain))
    static = (math.floor(min(f[3] for f in plain)), math.ceil(max(f[4] for f in plain)))
    system = (math.floor(min(f[0] for f in plain)), math.ceil(max(f[1] for f in plain)))
    if given[0] != growth:
        problems.append(f"the README's opening: at most {given[0]} MiB more, where bench/README.md's table gives "
                        f"{growth}")
    for name, pair, table in (("the static release", given[1:3], static), ("the system build", given[3:5], system)):
        if tuple(pair) != table:
            problems.append(f"the README's opening: {pair[0]} to {pair[1]} MiB for {name}, where bench/README.md's "
                            f"table gives {table[0]} to {table[1]}")
    nearest = [math.floor(x + 0.5) for c in INDEXING for x in (rows[c][3], rows[c][4], rows[c][0], rows[c][1])]
    if [int(g) for g in indexed.groups()] != nearest:
        problems.append(f"the README's opening: MP4 and CAF peaks {list(indexed.groups())}, where bench/README.md's "
                        f"table gives {nearest}")


checkopeningmemory()


def checkpodmanflags():
    """The flags the image's test passes podman, in docs/packaging.md's command and in the
    README's container paragraph, which leads there."""
    test = read("tests/release/oci_image_test.sh")
    flags = [f"--{name} {value}" for name, value in re.findall(r"--(runtime|cgroup-manager) (\w+)", test)]
    flags += [f"--ulimit {name}=" for name in re.findall(r'--ulimit "(\w+)=', test)]
    if len(flags) < 3:
        problems.append(f"tests/release/oci_image_test.sh: not the podman flags this test reads: {flags}")
    block = re.search(r"```sh\n(podman .*?)```", section(read("docs/packaging.md"), "### Running it where podman",
                                                        r"^#"), re.S)
    command = words(block.group(1).replace("\\\n", " ")) if block else ""
    paragraph = words(section(readme, "- **The container image**", r"^\*\*|^## "))
    for flag in flags:
        if flag not in command:
            problems.append(f"docs/packaging.md's podman command: {flag.strip('=')}, which the image's test passes, "
                            "is missing")
        if flag.startswith("--ulimit"):
            flag = "--ulimit"
        if flag not in paragraph:
            problems.append(f"the README's container paragraph: {flag} is missing")


checkpodmanflags()
# ---- the viewer's turn rule: its defaults, in --help, the man page and docs/view.md

rule = re.search(r"struct turnrule \{\n(.*?)\n\};", read("src/view/turns.hpp"), re.S)
defaults = dict(re.findall(r"^\s*double (\w+) = (-?[\d.]+);", rule.group(1), re.M)) if rule else {}
if not defaults:
    problems.append("src/view/turns.hpp: no defaults found in struct turnrule")


def percent(value):
    return f"{float(value) * 100:g}"


viewhelp = words(run("speaker-levels-view", "--help").stdout)
viewman = words(" ".join(filter(None, map(rofftext, mansection(read("docs/speaker-levels-view.1"), "OPTIONS")))))
rulesection = words(section(read("docs/view.md"), "### The rule", r"^## "))
# Each default as each copy words it: the copy, the member of turnrule, the words around it.
for copy, text, member, before, after in [
    ("--help", viewhelp, "threshold", "be speaking (default ", ")"),
    ("--help", viewhelp, "bridge", "stay inside a turn (default ", ")"),
    ("--help", viewhelp, "shortest", "are dropped (default ", ")"),
    ("the man page", viewman, "threshold", "be speaking (default ", ")"),
    ("the man page", viewman, "bridge", "stay inside a turn (default ", ")"),
    ("the man page", viewman, "shortest", "are dropped (default ", ")"),
    ("docs/view.md's rule", rulesection, "threshold", "(`--threshold`, ", " dBFS)"),
    ("docs/view.md's rule", rulesection, "abovefloor", "stands ", " dB above its floor"),
    ("docs/view.md's rule", rulesection, "aboveleak", "stands ", " dB above the loudest leak"),
    ("docs/view.md's rule", rulesection, "tail", "60 dB in ", " s (the tail)"),
    ("docs/view.md's rule", rulesection, "bridge", "`--bridge` (", " s)"),
    ("docs/view.md's rule", rulesection, "shortest", "`--min-turn` (", " s)"),
    ("docs/view.md's rule", rulesection, "floorquantile", "the level ", " % of its sounding windows"),
    ("docs/view.md's rule", rulesection, "crosstalkquantile", "the ", "th percentile of these"),
]:
    expected = defaults.get(member, "?")
    if member.endswith("quantile"):
        expected = percent(expected)
    found = re.search(re.escape(before) + r"(-?[\d.]+)" + re.escape(after), text)
    if not found or found.group(1) != expected:
        problems.append(f"{copy}: the rule's {member}: {found.group(1) if found else '(not found)'}, not {expected}")

# ---- the formats read

formats = re.sub(r"#.*", "", read("cmake/formats.cmake"))
lists = {name: set(body.split()) for name, body in re.findall(r"set\(SPEAKER_LEVELS_(\w+)(.*?)\)", formats, re.S)}
for name in ("DEMUXERS", "DECODERS", "PARSERS"):
    if not lists.get(name):
        problems.append(f"cmake/formats.cmake: no SPEAKER_LEVELS_{name}")

readmeformats = section(readme, "## Formats", r"^## ")
rows = {}  # the demuxers of a row -> what the row says: "container: what it carries"
for container, demuxers, carries in re.findall(r"^\|([^|]*)\|([^|]*`[^|]*)\|([^|]*)\|$", readmeformats, re.M):
    rows[tuple(re.findall(r"`([^`]+)`", demuxers))] = words(f"{container.strip()}: {carries}".replace("`", ""))
same("the README's format table", {d for row in rows for d in row}, lists.get("DEMUXERS", set()))


def listed(text, after):
    match = re.search(after + r" `([^`]*)`", text)
    return set(match.group(1).split()) if match else set()


same("the README's decoders", listed(readmeformats, "Decoders:"), lists.get("DECODERS", set()))
same("the README's parsers", listed(readmeformats, "parsers"), lists.get("PARSERS", set()))

entries = {}  # the same from the man page's .TP entries
named = None
manlists = {"Decoders:": set(), "Parsers:": set()}
current = None
for line in mansection(man, "FORMATS"):
    text = rofftext(line)
    if line in (".TP", ".PP"):
        named, current = (line == ".TP"), None
    elif named is True:
        named = tuple(re.split(r"[ ,]+", text.strip()))
        entries[named] = ""
    elif isinstance(named, tuple) and text is not None:
        entries[named] = words(entries[named] + " " + text)
    elif text in manlists:
        current = text
    elif current and text is not None:
        manlists[current].update(re.split(r"[ ,.]+", text.strip()) if text.strip() else [])
for entrylist in manlists.values():
    entrylist.discard("")
same("the man page's FORMATS", entries, rows, "the README's format table")
same("the man page's decoders", manlists["Decoders:"], lists.get("DECODERS", set()))
same("the man page's parsers", manlists["Parsers:"], lists.get("PARSERS", set()))

# ---- a track's timeline: the jitter joined up and the bound of a clock's reset

timeline = read("src/analysis/audio_source.cpp")
bounds = {name: int(re.search(rf"constexpr int {name} = (\d+);", timeline).group(1))
          for name in ("jittermilliseconds", "resetseconds")}
for page, text in (("the README", read("README.md")), ("the man page", words(" ".join(
        t for t in map(rofftext, read("docs/speaker-levels.1").splitlines()) if t is not None))),
        ("docs/callers.md", read("docs/callers.md"))):
    text = words(text)
    stated = {"jittermilliseconds": [int(n) for n in re.findall(r"within (\d+) ms of where the samples", text) +
                                     re.findall(r"up to (\d+) ms is jitter", text)],
              "resetseconds": [int(n) for n in re.findall(r"more than (\d+) s either way", text)]}
    for name, value in bounds.items():
        if stated[name] != [value]:
            problems.append(f"{page}'s timeline: {name} is stated as {stated[name]}, not [{value}]")

# ---- the pages shipped with the README


def slug(heading):
    """The anchor a code host gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


with tempfile.TemporaryDirectory() as prefix:
    installed = subprocess.run([cmake, "--install", build, "--prefix", prefix], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    if installed.returncode != 0:
        problems.append(f"cmake --install failed: {installed.stdout}")
    docs = None
    for folder, _, files in os.walk(prefix):
        if "README.md" in files and folder.endswith("speaker-levels"):
            docs = folder
    if docs is None:
        problems.append("cmake --install puts no README.md in a speaker-levels folder")
    elif overlay:  # a plant's page stands in for the one installed from the tree
        for folder, _, files in os.walk(overlay):
            for name in files:
                installed_page = os.path.join(docs, os.path.relpath(os.path.join(folder, name), overlay))
                if os.path.isfile(installed_page):
                    shutil.copyfile(os.path.join(folder, name), installed_page)
    for folder, _, files in os.walk(docs or prefix):
        for page in (os.path.join(folder, f) for f in files if f.endswith(".md")):
            with open(page, encoding="utf-8") as file:
                text = re.sub(r"```.*?```", "", file.read(), flags=re.S)
            shown = os.path.relpath(page, docs)
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                goal = os.path.normpath(os.path.join(folder, path)) if path else page
                if not os.path.isfile(goal) or not goal.startswith(docs + os.sep):
                    problems.append(f"shipped {shown}: the link {target} leads to no file shipped beside it")
                elif anchor and goal.endswith(".md"):
                    with open(goal, encoding="utf-8") as file:
                        prose = re.sub(r"```.*?```", "", file.read(), flags=re.S)
                    headings = {slug(h) for h in re.findall(r"^#+ (.*)$", prose, re.M)}
                    if anchor not in headings:
                        problems.append(f"shipped {shown}: the link {target} names no heading there")

problems = list(dict.fromkeys(problems))  # a link given twice is one fault
for problem in problems:
    print("FAILED: " + problem)
print(f"documentation: {len(problems)} faults" if problems else "documentation: every copy agrees with its source")
sys.exit(1 if problems else 0)
