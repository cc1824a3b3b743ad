#!/usr/bin/env bash
# The container image archive (scripts/oci/release.sh) as podman and skopeo take it:
# - skopeo copies it whole, and it holds linux/amd64 and linux/arm64, each at most 3 MB
#   compressed, with only the tool, the viewer, man pages and licences (no shell, no C library);
# - podman loads it; the image runs as uid 65532 with HOME=/data and the tool as entrypoint;
# - the amd64 image, on a job folder mounted on /data, writes the result the bare binary of the
#   same archive writes, byte for byte, and removes the tracks;
# - exit statuses pass through (66 a missing track, 65 a damaged one), with the tool's line;
# - a folder the image's user may not write gives 73 or 77 and a line that says so;
# - the arm64 image runs too, through qemu registered with binfmt_misc, to the result of the
#   bare arm64 binary (lossy formats may differ between the two architectures in the last digit);
# - the batch example runs one container per recording folder;
# - the Kubernetes example's pod, its args, environment, user and mount as job.yaml gives them.
#
#   oci_image_test.sh IMAGE.tar NAME LINUX_X86_64_ARCHIVE LINUX_ARM64_ARCHIVE EXAMPLES FIXTURES
#
# Needs root (chowned job folders, binfmt_misc), podman, runc, skopeo, python3 with PyYAML and
# qemu-user-static; skipped (exit 77) without them, except in CI (CI=true), where that fails.
set -euo pipefail
archive=$(realpath "$1") name=$2 linux=$(realpath "$3") linuxarm64=$(realpath "$4") examples=$(realpath "$5")
fixtures=$(realpath "$6")
log() { printf '[oci-test] %s\n' "$*" >&2; }
skip() {
  echo "oci_image_test: $1"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root"
for program in podman runc skopeo python3; do
  command -v "$program" >/dev/null || skip "$program is missing"
done
python3 -c 'import yaml' 2>/dev/null || skip "PyYAML is missing"

work=$(mktemp -d)
# podman's own storage for the test, removed with everything else.
podman=(podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs
        --runtime runc --cgroup-manager cgroupfs)
cleanup() {
  "${podman[@]}" rm -a -f >/dev/null 2>&1 || true
  "${podman[@]}" rmi -a -f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Why the options: runc is Debian's runtime that works here (crun is not installed), and without
# systemd podman must manage cgroups itself. podman's default limits (a million open files, the
# host's process count) are more than a sandboxed machine lets runc grant the container, which
# then fails to start ("error setting rlimit ... operation not permitted"); the tool opens a
# handful of files in one process, so a low limit under the host's own is plenty.
limit() { local hard; hard=$(ulimit -H "$1"); [ "$hard" = unlimited ] || [ "$hard" -gt 1024 ] && hard=1024; echo "$hard"; }
ulimits=(--ulimit "nofile=$(limit -n):$(limit -n)" --ulimit "nproc=$(limit -u):$(limit -u)")
run_options=(--rm --network none "${ulimits[@]}")
working="Library/Application Support/Kelmora Extension/TEMPFILES"
tracks=(lossy.mp3 lossy.m4a lossy.ogg lossy.opus lossy.wma)

passes=0 failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
gone() { local f; for f; do [ ! -e "$f" ] || return 1; done; }
there() { local f; for f; do [ -e "$f" ] || return 1; done; }
same() { cmp -s "$1" "$2"; }
sameset() { [ "$(tr ' ' '\n' <<<"$1" | LC_ALL=C sort)" = "$(tr ' ' '\n' <<<"$2" | LC_ALL=C sort)" ]; }
empty() { local f; for f; do [ ! -s "$f" ] || return 1; done; }
labelled() { [ -n "$1" ] && [ "$1" != "<no value>" ]; }
oneof() { local v=$1 w; shift; for w; do [ "$v" = "$w" ] && return 0; done; return 1; }

# job FOLDER OWNER [TRACK...]: a job folder (a home) with the lossy tracks, or those named.
job() {
  local folder=$1 owner=$2 track
  shift 2
  mkdir -p "$folder/$working"
  for track in "${@:-${tracks[@]}}"; do cp "$fixtures/lossy/$track" "$folder/$working/"; done
  chown -R "$owner" "$folder"
}

# ---- the archive as skopeo reads it ------------------------------------------------------------
check "skopeo copies every image of the archive" \
  skopeo copy --quiet --all "oci-archive:$archive:$name" "oci:$work/copy:$name"
python3 - "$work/copy" "$name" >"$work/layout.txt" <<'LAYOUT' || true
import json, sys, tarfile
layout, name = sys.argv[1:]
blob = lambda digest: f"{layout}/blobs/sha256/{digest.split(':')[1]}"
entry = [m for m in json.load(open(f"{layout}/index.json"))["manifests"]
         if m["annotations"]["org.opencontainers.image.ref.name"] == name][0]
for image in json.load(open(blob(entry["digest"])))["manifests"]:
    platform = image["platform"]
    manifest = json.load(open(blob(image["digest"])))
    size = sum(layer["size"] for layer in manifest["layers"])
    files = []
    for layer in manifest["layers"]:
        with tarfile.open(blob(layer["digest"])) as tar:
            files += [f"/{m.name.rstrip('/')}:{m.uid}" for m in tar.getmembers()]
    print(f"{platform['os']}/{platform['architecture']} {size} {' '.join(sorted(files))}")
LAYOUT
cat "$work/layout.txt"
check "linux/amd64 and linux/arm64, nothing else" \
  [ "$(cut -d' ' -f1 "$work/layout.txt" | sort | paste -sd' ')" = "linux/amd64 linux/arm64" ]
expected_files="/data:65532 /usr:0 /usr/bin:0 /usr/bin/speaker-levels:0 /usr/bin/speaker-levels-view:0 /usr/share:0 \
/usr/share/doc:0 /usr/share/doc/speaker-levels:0 /usr/share/doc/speaker-levels/FFmpeg-COPYING.LGPLv2.1:0 \
/usr/share/doc/speaker-levels/LICENSE:0 /usr/share/doc/speaker-levels/ffmpeg-configure.txt:0 \
/usr/share/doc/speaker-levels/ffmpeg-patches:0 /usr/share/doc/speaker-levels/ffmpeg-patches/ac3-swapped-odd-offset.patch:0 \
/usr/share/doc/speaker-levels/ffmpeg-patches/caf-alac-short-last-packet.patch:0 \
/usr/share/doc/speaker-levels/ffmpeg-patches/caf-whole-packet-remainder.patch:0 \
/usr/share/doc/speaker-levels/ffmpeg-patches/flv-metadata-number-range.patch:0 \
/usr/share/doc/speaker-levels/ffmpeg-patches/matroska-duration-range.patch:0 \
/usr/share/doc/speaker-levels/ffmpeg-patches/matroska-output-rate-range.patch:0 \
/usr/share/doc/speaker-levels/ffmpeg-patches/mov-v2-sample-rate-range.patch:0 \
/usr/share/man:0 /usr/share/man/man1:0 /usr/share/man/man1/speaker-levels-view.1:0 /usr/share/man/man1/speaker-levels.1:0"
while read -r platform size files; do
  check "$platform: $size bytes compressed, at most 3 MB" [ "$size" -le 3000000 ]
  check "$platform: the programs, man pages and licences alone (no shell, no C library)" \
    sameset "$files" "$expected_files"
done <"$work/layout.txt"

# ---- podman load, and what the image says of itself --------------------------------------------
check "podman loads the archive" "${podman[@]}" load --quiet -i "$archive"
# Images by their ID from here on: the arm64 one, taken later, comes under the same name.
image=$("${podman[@]}" image inspect --format '{{.Id}}' "localhost/$name" 2>/dev/null || echo "localhost/$name")
config=$("${podman[@]}" image inspect --format \
  '{{.Architecture}}|{{.Config.User}}|{{.Config.Env}}|{{.Config.Entrypoint}}|{{.Config.WorkingDir}}' "$image" 2>&1 || true)
check "amd64, user 65532, HOME=/data, the tool as entrypoint ($config)" \
  [ "$config" = "amd64|65532:65532|[HOME=/data]|[/usr/bin/speaker-levels]|/data" ]
for label in version source licenses; do
  value=$("${podman[@]}" image inspect --format "{{index .Labels \"org.opencontainers.image.$label\"}}" "$image" 2>/dev/null || true)
  check "label org.opencontainers.image.$label: $value" labelled "$value"
done
check "the version label is the tool's version" [ "$("${podman[@]}" image inspect --format \
  '{{index .Labels "org.opencontainers.image.version"}}' "$image")" = "${name#*:}" ]

# ---- the amd64 image against the bare binary ---------------------------------------------------
mkdir -p "$work/x86_64" "$work/arm64-bare"
tar -xzf "$linux" -C "$work/x86_64"
tar -xzf "$linuxarm64" -C "$work/arm64-bare"
bare=$(echo "$work"/x86_64/speaker-levels-*/bin/speaker-levels)
barearm64=$(echo "$work"/arm64-bare/speaker-levels-*/bin/speaker-levels)
job "$work/bare" 0:0
check "the bare binary runs" env HOME="$work/bare" "$bare" 5 100 "${tracks[@]}"
job "$work/amd64" 65532:65532
status=0
"${podman[@]}" run "${run_options[@]}" -v "$work/amd64:/data" "$image" 5 100 "${tracks[@]}" \
  >"$work/stdout" 2>"$work/stderr" || status=$?
check "amd64: a complete run exits 0" [ "$status" = 0 ]
check "amd64: the result is the bare binary's, byte for byte" \
  same "$work/bare/$working/decibelarrayFULL.json" "$work/amd64/$working/decibelarrayFULL.json"
check "amd64: the tracks are removed" gone "${tracks[@]/#/$work/amd64/$working/}"
check "amd64: nothing on stdout or stderr" empty "$work/stdout" "$work/stderr"

# Exit statuses pass through, with the tool's one line and nothing on stdout.
job "$work/failing" 65532:65532 lossy.mp3
echo "just words" >"$work/failing/$working/notes.wav"
chown 65532:65532 "$work/failing/$working/notes.wav"
while IFS='|' read -r want arguments line; do
  status=0
  # shellcheck disable=SC2086  # the arguments are words
  "${podman[@]}" run "${run_options[@]}" -v "$work/failing:/data" "$image" $arguments \
    >"$work/stdout" 2>"$work/stderr" || status=$?
  check "amd64: $arguments exits $want" [ "$status" = "$want" ]
  check "amd64: $arguments says: $line" grep -qF -- "$line" "$work/stderr"
  check "amd64: $arguments writes nothing on stdout" [ ! -s "$work/stdout" ]
done <<'ROWS'
66|2 10 lossy.mp3 gone.wav|speaker-levels: error: track /data/Library/Application Support/Kelmora Extension/TEMPFILES/gone.wav: cannot open it
65|2 10 lossy.mp3 notes.wav|speaker-levels: error: track /data/Library/Application Support/Kelmora Extension/TEMPFILES/notes.wav: cannot recognise an audio format
64|2 10 lossy.mp3|speaker-levels: error:
ROWS
check "amd64: the tracks of failed runs stay" there "$work/failing/$working/lossy.mp3" "$work/failing/$working/notes.wav"

# A working folder that belongs to root, readable by all: the image's user may read the tracks
# but not create the result.
job "$work/locked" 0:0 lossy.mp3
chmod -R a+rX "$work/locked"
status=0
"${podman[@]}" run "${run_options[@]}" -v "$work/locked:/data" "$image" 1 10 lossy.mp3 \
  >/dev/null 2>"$work/stderr" || status=$?
check "a folder the user may not write: exit 73 or 77 (got $status)" oneof "$status" 73 77
check "a folder the user may not write: a line that says so ($(head -c 300 "$work/stderr"))" \
  grep -qE '^speaker-levels: error: .*decibelarrayFULL\.json.*(ermission|not permitted)' "$work/stderr"
check "a folder the user may not write: the track stays" there "$work/locked/$working/lossy.mp3"

# ---- the arm64 image, through qemu-aarch64 registered with binfmt_misc -------------------------
# The kernel starts an arm64 program through the interpreter registered for it. Inside the
# container that must be a static qemu opened when it was registered (flag F): the dynamically
# linked one of qemu-user-binfmt would need its loader and C library, which the image has not.
# So the registration is qemu-user-static's, made afresh: an earlier one may hold another qemu
# (flag F keeps the file it opened, even after its package is gone). Without systemd nothing
# mounts binfmt_misc or registers anything at boot: the test does both.
binfmt=/proc/sys/fs/binfmt_misc
"$(dirname "$0")/../../scripts/qemu-binfmt.sh" aarch64 >/dev/null 2>"$work/stderr" || cat "$work/stderr" >&2
check "qemu-aarch64 is registered with binfmt_misc, opened at registration" \
  grep -q '^flags: .*F' "$binfmt/qemu-aarch64"
arm64=$("${podman[@]}" pull --quiet --arch arm64 "oci-archive:$archive:$name" 2>"$work/stderr" || true)
check "podman takes the arm64 image from the archive ($(head -c 200 "$work/stderr"))" [ -n "$arm64" ]
check "the arm64 image says arm64" [ "$("${podman[@]}" image inspect --format '{{.Architecture}}' "$arm64" 2>/dev/null)" = arm64 ]
job "$work/arm64" 65532:65532
job "$work/bare-arm64" 0:0
check "arm64: the bare binary runs through binfmt_misc" env HOME="$work/bare-arm64" "$barearm64" 5 100 "${tracks[@]}"
status=0
"${podman[@]}" run "${run_options[@]}" -v "$work/arm64:/data" "$arm64" 5 100 "${tracks[@]}" \
  >/dev/null 2>"$work/stderr" || status=$?
[ "$status" = 0 ] || cat "$work/stderr"
check "arm64: a complete run exits 0" [ "$status" = 0 ]
check "arm64: the result is the bare arm64 binary's, byte for byte" \
  same "$work/bare-arm64/$working/decibelarrayFULL.json" "$work/arm64/$working/decibelarrayFULL.json"
check "arm64: the tracks are removed" gone "${tracks[@]/#/$work/arm64/$working/}"

# ---- the batch example: one container per recording folder -------------------------------------
# r&d: the tool's line names the folder as the container sees it, which the summary replaces by
# the folder's own path, & and all.
mkdir -p "$work/batch/one" "$work/batch/two" "$work/batch/r&d"
cp "$fixtures/lossy/lossy.mp3" "$fixtures/lossy/lossy.ogg" "$work/batch/one/"
cp "$fixtures/lossy/lossy.m4a" "$work/batch/two/"
echo "just words" >"$work/batch/r&d/a.wav"
job "$work/batch-bare" 0:0 lossy.mp3 lossy.ogg
check "batch: the bare binary runs" env HOME="$work/batch-bare" "$bare" 2 10 lossy.mp3 lossy.ogg
summary=$(PODMAN="${podman[*]}" PODMAN_RUN_OPTIONS="${ulimits[*]}" \
  "$examples/batch/run-many.sh" --image "$image" "$work/batch") || true
echo "$summary"
check "batch: the summary" grep -qxF "3 recordings (container runs): 2 succeeded, 1 failed, 0 skipped" <<<"$summary"
check "batch: the failed one is named with 65 and its track's path" grep -qF \
  "r&d: 65 (a track that is not audio or is damaged): speaker-levels: error: track $work/batch/r&d/a.wav: " <<<"$summary"
check "batch: a recording's result is the bare binary's" \
  same "$work/batch-bare/$working/decibelarrayFULL.json" "$work/batch/one/decibelarrayFULL.json"
check "batch: the tracks are removed" gone "$work/batch/one/lossy.mp3" "$work/batch/two/lossy.m4a"

# ---- the Kubernetes pod's command, environment, user and mount, from job.yaml ------------------
python3 - "$examples/kubernetes/job.yaml" >"$work/pod.txt" <<'POD'
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
pod = job["spec"]["template"]["spec"]
container = pod["containers"][0]
security = pod.get("securityContext", {})
options = [f"--user={security['runAsUser']}:{security['runAsGroup']}", f"--group-add={security['fsGroup']}"]
options += [f"--env={e['name']}={e['value']}" for e in container.get("env", [])]
if container.get("securityContext", {}).get("readOnlyRootFilesystem"):
    options.append("--read-only")
if container.get("securityContext", {}).get("capabilities", {}).get("drop") == ["ALL"]:
    options.append("--cap-drop=all")
if container.get("securityContext", {}).get("allowPrivilegeEscalation") is False:
    options.append("--security-opt=no-new-privileges")
if "command" in container:
    options.append(f"--entrypoint={container['command'][0]}")
mount = container["volumeMounts"][0]
print(mount["mountPath"])
print(mount["subPathExpr"])
print(security["fsGroup"])
for word in options + ["IMAGE"] + container.get("command", [])[1:] + container["args"]:
    print(word)
POD
mapfile -t pod <"$work/pod.txt"
mountpath=${pod[0]} subpath=${pod[1]} fsgroup=${pod[2]}
words=("${pod[@]:3}")
options=() args=() seen=false
for word in "${words[@]}"; do
  if [ "$word" = IMAGE ]; then seen=true; elif $seen; then args+=("$word"); else options+=("$word"); fi
done
# The volume as the cluster lays it out: the claim's folder for index 0, group-writable for
# fsGroup as the kubelet makes it; the tracks under the names the args give.
volume=$work/claim
folder=$volume/${subpath//\$(JOB_COMPLETION_INDEX)/0}
mkdir -p "$folder" "$work/pod-bare/$working"
cp "$fixtures/lossy/lossy.mp3" "$folder/speaker1"
cp "$fixtures/lossy/lossy.opus" "$folder/speaker2"
cp "$folder/speaker1" "$folder/speaker2" "$work/pod-bare/$working/"
chown -R "0:$fsgroup" "$volume"
chmod -R g+rwX "$volume"
# The bare binary on a copy, with the pod's args: where they name the mount as the working folder
# (--folder), the copy's folder instead.
bareargs=()
for word in "${args[@]}"; do
  if [ "$word" = "$mountpath" ]; then bareargs+=("$work/pod-bare/$working"); else bareargs+=("$word"); fi
done
check "kubernetes: the bare binary runs" env HOME="$work/pod-bare" "$bare" "${bareargs[@]}"
status=0
"${podman[@]}" run "${run_options[@]}" "${options[@]}" -v "$folder:$mountpath" "$image" "${args[@]}" \
  >/dev/null 2>"$work/stderr" || status=$?
[ "$status" = 0 ] || cat "$work/stderr"
check "kubernetes: the pod's command exits 0 (${options[*]} ${args[*]})" [ "$status" = 0 ]
check "kubernetes: its result is the bare binary's" \
  same "$work/pod-bare/$working/decibelarrayFULL.json" "$folder/decibelarrayFULL.json"
check "kubernetes: the tracks are removed" gone "$folder/speaker1" "$folder/speaker2"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
