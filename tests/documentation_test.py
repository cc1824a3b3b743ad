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
import os
import re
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
    ("the jitter joined up changed in the README", "README.md", r"within 40 ms of where", "within 50 ms of where",
     None, "the README's timeline: jittermilliseconds is stated as [50], not [40]"),
    ("a format row dropped from the README", "README.md", r"(?m)^\| Wave64 \| `w64` \|.*\n", "", None,
     "the README's format table: w64 is missing"),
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
