#!/usr/bin/env python3
"""The Kubernetes example (examples/kubernetes/) holds what the tool and its README promise, where
Kubernetes' own types cannot tell (scripts/kubernetes-lint.sh checks the fields and the API's
rules):

- the exit-status policy: every status of src/common/failure.hpp, read from its enum, has its rule
  in the Job's podFailurePolicy, with the action its kind calls for, and the README's table gives
  each status with its name and the same action;
- the pod works in folder recordings/INDEX/ of the claim, mounted where the tool's command line
  puts its working folder (--folder DIR, else the folder below HOME), as the image's user.

Skipped (exit 77) without PyYAML, except in CI (CI=true).

    kubernetes_manifest_test.py EXAMPLES_KUBERNETES_DIR FAILURE_HPP
"""
import os
import re
import sys

try:
    import yaml
except ImportError:
    print("PyYAML is missing (Debian: python3-yaml)")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

WORKING_FOLDER = "Library/Application Support/Kelmora Extension/TEMPFILES"

# What the Job does with each kind of failure. A command line, a track, a folder or a permission
# that is wrong stays wrong however often the pod runs: the recording fails at once. A failing
# disk or a lack of memory may pass: the run is tried again, counted against the limit. A kind
# added to failure.hpp fails this test until it is given its action here.
ACTIONS = {
    "usage": "FailIndex",
    "data": "FailIndex",
    "noinput": "FailIndex",
    "software": "Count",
    "cantcreate": "FailIndex",
    "io": "Count",
    "permission": "FailIndex",
}

folder, failure_header = sys.argv[1], sys.argv[2]
passes = failures = 0


def check(description, ok):
    global passes, failures
    print(("ok: " if ok else "FAILED: ") + description)
    if ok:
        passes += 1
    else:
        failures += 1


def exit_statuses(header):
    """The kinds of the enum failurekind, name and status, in their order."""
    with open(header) as handle:
        text = re.sub(r"//[^\n]*", "", handle.read())
    body = re.search(r"enum\s+class\s+failurekind\s*{([^}]*)}", text)
    assert body, f"{header}: no enum class failurekind"
    kinds = []
    for entry in filter(None, (e.strip() for e in body.group(1).split(","))):
        match = re.fullmatch(r"(\w+)\s*=\s*(\d+)", entry)
        assert match, f"{header}: the enum's entry '{entry}' has no status of its own"
        kinds.append((match.group(1), int(match.group(2))))
    assert kinds, f"{header}: the enum failurekind is empty"
    return kinds


def load(name):
    with open(os.path.join(folder, name)) as handle:
        documents = [d for d in yaml.safe_load_all(handle) if d]
    assert len(documents) == 1, f"{name}: {len(documents)} documents"
    return documents[0]


kinds = exit_statuses(failure_header)
job = load("job.yaml")
claim = load("pvc.yaml")
job_body = job.get("spec", {})
pod = job_body.get("template", {}).get("spec", {})
containers = pod.get("containers", [])
container = containers[0] if containers else {}

# The failure policy, as Kubernetes applies it: the first rule that matches the container's exit
# code; none means the failure counts against the backoff limit.
rules = job_body.get("podFailurePolicy", {}).get("rules", [])
exit_rules = [rule for rule in rules if rule.get("onExitCodes")]


def action(status):
    for rule in exit_rules:
        codes = rule["onExitCodes"]
        if (status in codes.get("values", [])) == (codes.get("operator") == "In"):
            return rule["action"]
    return None


listed = {value for rule in exit_rules if rule["onExitCodes"].get("operator") == "In"
          for value in rule["onExitCodes"].get("values", [])}
for name, status in kinds:
    expected = ACTIONS.get(name)
    check(f"exit status {status} ({name}): a rule of its own, {expected or 'but no action in this test'}",
          expected is not None and status in listed and action(status) == expected)
known = {status for _, status in kinds}
check("the Job's rules name only statuses the tool has", listed <= known)
check("a counted status may be tried again: backoffLimitPerIndex above 0",
      int(job_body.get("backoffLimitPerIndex", 0)) > 0)
check("an evicted or preempted pod runs again, not counted", any(
    rule.get("action") == "Ignore"
    and {"type": "DisruptionTarget", "status": "True"} in rule.get("onPodConditions", [])
    for rule in rules))

# The README's table: a row per status, with its name and what the Job does with it.
with open(os.path.join(folder, "README.md")) as handle:
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in handle if re.match(r"\|\s*[0-9]+\s*\|", line)]
table = {}
for row in rows:
    table.setdefault(int(row[0]), []).append(row)
for name, status in kinds:
    found = table.get(status, [])
    said = re.findall(r"`(FailIndex|FailJob|Count|Ignore)`", found[0][-1]) if found else []
    check(f"README: one row for {status}, named `{name}`, saying {action(status)}",
          len(found) == 1 and len(found[0]) >= 3 and found[0][1] == f"`{name}`"
          and said == [action(status)])
check("README: no row for a status the tool does not have", set(table) <= known)

# The command line: the image's entrypoint takes [--folder DIR] [--keep] SPEAKERS
# WINDOWS_PER_SECOND TRACK... as args, the options before the count, each at most once.
args = list(container.get("args", []))
options = {}
while args and args[0] in ("--folder", "--keep") and args[0] not in options:
    option = args.pop(0)
    options[option] = True if option == "--keep" else args.pop(0) if args else None
check("no command: the image's entrypoint, the tool, runs", "command" not in container)
check("args are the options, then SPEAKERS WINDOWS_PER_SECOND and a name per speaker",
      len(args) >= 3 and all(isinstance(a, str) and a.isdigit() for a in args[:2]) and len(args) - 2 >= int(args[0]))
check("the tracks are removed after the run, as the README says: no --keep", "--keep" not in options)

# Where the pod works: the recording's folder of the claim, mounted on the tool's working folder.
env = {e["name"]: e.get("value") for e in container.get("env", [])}
working = options.get("--folder") or f'{env.get("HOME", "/data")}/{WORKING_FOLDER}'
mounts = container.get("volumeMounts", [])
volumes = {v["name"]: v for v in pod.get("volumes", [])}
check("one container", len(containers) == 1)
check(f"one mount, on the tool's working folder ({working})",
      len(mounts) == 1 and mounts[0].get("mountPath", "").rstrip("/") == working.rstrip("/"))
mount = mounts[0] if mounts else {}
check("the mount's folder follows the pod's index",
      job_body.get("completionMode") == "Indexed"
      and "$(JOB_COMPLETION_INDEX)" in mount.get("subPathExpr", "") and "subPath" not in mount)
volume = volumes.get(mount.get("name"), {})
check("the mount's volume is the claim of pvc.yaml",
      volume.get("persistentVolumeClaim", {}).get("claimName") == claim.get("metadata", {}).get("name"))
check("the claim may be mounted by pods on several nodes",
      "ReadWriteMany" in claim.get("spec", {}).get("accessModes", []))

# Who runs it: the image's user, allowed to write the volume through its group.
security = pod.get("securityContext", {})
check("runs as the image's user 65532, not root",
      security.get("runAsUser") == 65532 and security.get("runAsNonRoot") is True)
check("fsGroup lets that user write the recording folders", isinstance(security.get("fsGroup"), int))
check("a read-only root and no capabilities",
      container.get("securityContext", {}).get("readOnlyRootFilesystem") is True
      and container.get("securityContext", {}).get("capabilities", {}).get("drop") == ["ALL"])

resources = container.get("resources", {})
check("memory is requested and limited, CPU requested",
      all(k in resources.get("requests", {}) for k in ("memory", "cpu"))
      and "memory" in resources.get("limits", {}))

print(f"{passes} passed, {failures} failed")
sys.exit(1 if failures else 0)
