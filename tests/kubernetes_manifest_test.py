#!/usr/bin/env python3
"""The Kubernetes example (examples/kubernetes/) holds what its README promises: an Indexed Job
whose pod INDEX works in folder recordings/INDEX/ of the volume the PVC names, mounted where the
image's tool finds its working folder, as the image's user; a podFailurePolicy that never retries
64, 65 or 66 and lets 74 retry; memory and CPU requested and limited. No schema validator for
Kubernetes is packaged by Debian or npm, so the fields are checked here against the API's rules
that matter for these manifests. Skipped (exit 77) without PyYAML, except in CI (CI=true).

    kubernetes_manifest_test.py EXAMPLES_KUBERNETES_DIR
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
QUANTITY = re.compile(r"^([0-9]+(?:\.[0-9]+)?)(Ki|Mi|Gi|m|)$")
UNITS = {"": 1, "Ki": 1024, "Mi": 1024**2, "Gi": 1024**3, "m": 0.001}

folder = sys.argv[1]
passes = failures = 0


def check(description, ok):
    global passes, failures
    print(("ok: " if ok else "FAILED: ") + description)
    if ok:
        passes += 1
    else:
        failures += 1


def quantity(text):
    match = QUANTITY.match(str(text))
    return float(match.group(1)) * UNITS[match.group(2)] if match else None


def load(name):
    with open(os.path.join(folder, name)) as handle:
        documents = [d for d in yaml.safe_load_all(handle) if d]
    assert len(documents) == 1, f"{name}: {len(documents)} documents"
    return documents[0]


job = load("job.yaml")
claim = load("pvc.yaml")
job_body = job.get("spec", {})
pod = job_body.get("template", {}).get("spec", {})
containers = pod.get("containers", [])
container = containers[0] if containers else {}

check("job.yaml: a batch/v1 Job", job.get("apiVersion") == "batch/v1" and job.get("kind") == "Job")
check("pvc.yaml: a v1 PersistentVolumeClaim",
      claim.get("apiVersion") == "v1" and claim.get("kind") == "PersistentVolumeClaim")
check("Indexed, with completions and parallelism above 0",
      job_body.get("completionMode") == "Indexed" and int(job_body.get("completions", 0)) > 0
      and int(job_body.get("parallelism", 0)) > 0)
check("one container", len(containers) == 1)
check("restartPolicy Never, as a podFailurePolicy requires", pod.get("restartPolicy") == "Never")

# The failure policy: what each exit status leads to, as Kubernetes applies the first rule that
# matches; no rule means the failure counts against the backoff limit.
rules = job_body.get("podFailurePolicy", {}).get("rules", [])
for rule in rules:
    codes = rule.get("onExitCodes")
    if codes:
        check(f"rule {rule.get('action')}: names the container and takes In or NotIn",
              codes.get("containerName") == container.get("name")
              and codes.get("operator") in ("In", "NotIn") and 0 not in codes.get("values", []))


def action(status):
    for rule in rules:
        codes = rule.get("onExitCodes")
        if codes and (status in codes["values"]) == (codes["operator"] == "In"):
            return rule["action"]
    return "Count"


for status in (64, 65, 66):
    check(f"exit status {status} is never retried", action(status) in ("FailIndex", "FailJob"))
check("exit status 74 is retried (counted)", action(74) == "Count")
uses_fail_index = any(rule.get("action") == "FailIndex" for rule in rules)
check("FailIndex comes with backoffLimitPerIndex",
      not uses_fail_index or int(job_body.get("backoffLimitPerIndex", 0)) > 0)
check("74 may be tried again: a backoff limit above 0",
      int(job_body.get("backoffLimitPerIndex", job_body.get("backoffLimit", 6))) > 0)
check("an evicted or preempted pod does not count", any(
    rule.get("action") == "Ignore"
    and {"type": "DisruptionTarget"} in [{"type": c.get("type")} for c in rule.get("onPodConditions", [])]
    for rule in rules))

# Where the pod works: the recording's folder of the claim, mounted on the working folder.
env = {e["name"]: e.get("value") for e in container.get("env", [])}
home = env.get("HOME", "/data")
mounts = container.get("volumeMounts", [])
volumes = {v["name"]: v for v in pod.get("volumes", [])}
check("one mount, on the working folder below HOME",
      len(mounts) == 1 and mounts[0].get("mountPath") == f"{home}/{WORKING_FOLDER}")
mount = mounts[0] if mounts else {}
check("the mount's folder follows the pod's index",
      "$(JOB_COMPLETION_INDEX)" in mount.get("subPathExpr", "") and "subPath" not in mount)
volume = volumes.get(mount.get("name"), {})
check("the mount's volume is the claim of pvc.yaml",
      volume.get("persistentVolumeClaim", {}).get("claimName") == claim.get("metadata", {}).get("name"))
check("the claim may be mounted by pods on several nodes, or says it",
      "ReadWriteMany" in claim.get("spec", {}).get("accessModes", []))

# Who runs it: the image's user, allowed to write the volume through its group.
security = pod.get("securityContext", {})
check("runs as the image's user 65532, not root",
      security.get("runAsUser") == 65532 and security.get("runAsNonRoot") is True)
check("fsGroup lets that user write the recording folders", isinstance(security.get("fsGroup"), int))
check("a read-only root and no capabilities",
      container.get("securityContext", {}).get("readOnlyRootFilesystem") is True
      and container.get("securityContext", {}).get("capabilities", {}).get("drop") == ["ALL"])

# The command line: the image's entrypoint takes SPEAKERS RATE TRACK... as args.
args = container.get("args", [])
check("no command: the image's entrypoint, the tool, runs", "command" not in container)
check("args are SPEAKERS WINDOWS_PER_SECOND and a name per speaker",
      len(args) >= 3 and all(a.isdigit() for a in args[:2]) and len(args) - 2 >= int(args[0]))

# Resources: requested and limited, the limit at least the request.
resources = container.get("resources", {})
for kind in ("memory", "cpu"):
    request = quantity(resources.get("requests", {}).get(kind))
    limit = quantity(resources.get("limits", {}).get(kind, resources.get("requests", {}).get(kind)))
    check(f"{kind} is requested in a valid quantity, limit at least the request",
          request is not None and limit is not None and limit >= request > 0)

print(f"{passes} passed, {failures} failed")
sys.exit(1 if failures else 0)
