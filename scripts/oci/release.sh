#!/usr/bin/env bash
# A container image of the static Linux release, for linux/amd64 and linux/arm64:
#
#   scripts/release.sh --target oci   -> dist/speaker-levels-VERSION-oci.tar
#
# run by scripts/release.sh as scripts/oci/release.sh VERSION once both archives are in dist/.
# The file is an OCI image layout in a tar (what `podman load`, `docker load` and `skopeo copy`
# take), whose one entry, speaker-levels:VERSION, is an index of the two images. Each image is one
# layer made from its archive's files alone: the tool and the viewer in /usr/bin (static, so no
# shell and no C library), the man pages, and the licences with how FFmpeg was built. It runs as
# uid 65532 with HOME=/data, so a volume mounted on /data holds the working folder, and its
# entrypoint is the tool: `podman run -v "$PWD/job:/data" IMAGE 2 10 a.wav b.wav`.
#
# buildah (Debian's) builds the images in storage of its own under build-oci/, every time and
# file time set to SOURCE_DATE_EPOCH (default: the last commit's), so the same archives give the
# same digest: the image is built twice, from two unpackings, and the digests must agree. The tar
# itself is packed in name order with fixed owners and times, so it is the same file byte for
# byte. tests/release/oci_image_test.sh then runs it with podman, and tests/slurm_array_test.sh
# as the Slurm example's tasks (SPEAKER_LEVELS_OCI_TEST=0 skips both). SPEAKER_LEVELS_SOURCE_URL is the image's source label (default: git's origin URL
# when that is a web address, else a placeholder that says so, with a warning).
set -euo pipefail
# A failing step inside a command substitution (the image is built in one) stops the script too.
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
root=$(pwd)
log() { printf '[release-oci] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
[ $# -eq 1 ] || die "usage: scripts/oci/release.sh VERSION"
version=$1

# buildah builds; podman, runc, skopeo, PyYAML and the static qemu (registered with binfmt_misc
# for the arm64 image) are for the test.
packages=(buildah python3)
[ "${SPEAKER_LEVELS_OCI_TEST:-1}" = 0 ] || packages+=(podman runc skopeo python3-yaml qemu-user-static)
# shellcheck source=scripts/apt-install.sh
. scripts/apt-install.sh
aptinstall "${packages[@]}"

epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || true)}
[ -n "$epoch" ] || die "no SOURCE_DATE_EPOCH and no git history to take it from"
source_url=${SPEAKER_LEVELS_SOURCE_URL:-}
if [ -z "$source_url" ]; then
  source_url=$(git remote get-url origin 2>/dev/null || true)
  case "$source_url" in https://*) source_url=${source_url%.git} ;; *) source_url= ;; esac
fi
if [ -z "$source_url" ]; then
  # A reserved name that can never resolve, so that no image points to a wrong place.
  source_url=https://speaker-levels.invalid/source
  log "WARNING: the image's source label is a placeholder ($source_url): set SPEAKER_LEVELS_SOURCE_URL to the project's source address for a release"
fi
name="speaker-levels:$version"
build="$root/build-oci"
rm -rf "$build"
mkdir -p "$build" dist

# One buildah with storage of its own: vfs, which works wherever buildah does (in a container
# too), and is quick for one small layer.
buildah_in() {
  buildah --root "$1/storage" --runroot "$1/run" --storage-driver vfs "${@:2}"
}

# build_image DIR: builds both images from fresh unpackings of the archives under DIR, and the
# index of the two as an OCI layout in DIR/layout; prints the index's digest.
build_image() {
  local dir=$1 arch archivearch stage from container images=()
  mkdir -p "$dir"
  for arch in amd64 arm64; do
    case "$arch" in amd64) archivearch=x86_64 ;; arm64) archivearch=arm64 ;; esac
    tar -xzf "dist/speaker-levels-$version-linux-$archivearch.tar.gz" -C "$dir"
    from="$dir/speaker-levels-$version"
    stage="$dir/stage-$arch"
    mkdir -p "$stage/usr/bin" "$stage/usr/share/man/man1" "$stage/usr/share/doc/speaker-levels/ffmpeg-patches" "$stage/data"
    install -m 0755 "$from/bin/speaker-levels" "$from/bin/speaker-levels-view" "$stage/usr/bin/"
    install -m 0644 "$from"/share/man/man1/*.1 "$stage/usr/share/man/man1/"
    install -m 0644 "$from/share/doc/speaker-levels/LICENSE" "$from/share/doc/speaker-levels/FFmpeg-COPYING.LGPLv2.1" \
      "$from/share/doc/speaker-levels/ffmpeg-configure.txt" "$stage/usr/share/doc/speaker-levels/"
    install -m 0644 "$from"/share/doc/speaker-levels/ffmpeg-patches/*.patch "$stage/usr/share/doc/speaker-levels/ffmpeg-patches/"
    find "$stage" -type d -exec chmod 0755 {} +
    rm -rf "$from"

    container=$(buildah_in "$dir" from --arch "$arch" --os linux scratch)
    buildah_in "$dir" copy --chown 0:0 "$container" "$stage/usr" /usr >/dev/null
    # The home folder belongs to the image's user, so a run without a volume can still write
    # there (podman cp, say); a mounted volume takes its place.
    buildah_in "$dir" copy --chown 65532:65532 "$container" "$stage/data" /data >/dev/null
    buildah_in "$dir" config --arch "$arch" --os linux --user 65532:65532 --env HOME=/data \
      --workingdir /data --entrypoint '["/usr/bin/speaker-levels"]' --cmd '' \
      --label "org.opencontainers.image.title=speaker-levels" \
      --label "org.opencontainers.image.description=Measures each speaker's level over time, in dBFS" \
      --label "org.opencontainers.image.version=$version" \
      --label "org.opencontainers.image.source=$source_url" \
      --label "org.opencontainers.image.licenses=MIT AND LGPL-2.1-or-later AND Apache-2.0 WITH LLVM-exception" \
      --label "org.opencontainers.image.created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)" \
      "$container"
    buildah_in "$dir" commit --quiet --timestamp "$epoch" --identity-label=false --omit-history --rm \
      "$container" "speaker-levels-$arch" >/dev/null
    images+=("speaker-levels-$arch")
  done
  buildah_in "$dir" manifest create "$name" >/dev/null
  for image in "${images[@]}"; do
    buildah_in "$dir" manifest add "$name" "containers-storage:localhost/$image" >/dev/null
  done
  buildah_in "$dir" manifest push --quiet --all --format oci "$name" "oci:$dir/layout:$name" >/dev/null
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$dir/layout/index.json"
}

# Each image takes the binaries of the archive of its architecture, and nothing else: both are
# checked by their ELF headers before either image is built.
for arch in amd64 arm64; do
  case "$arch" in amd64) archivearch=x86_64 ;; arm64) archivearch=arm64 ;; esac
  scripts/check-architecture.sh "$arch" "dist/speaker-levels-$version-linux-$archivearch.tar.gz" >&2
done

log "building the images twice, each from its own unpacking of the archives"
start=$SECONDS
digest=$(build_image "$build/first")
again=$(build_image "$build/second")
[ "$digest" = "$again" ] || die "two builds from the same archives differ: $digest and $again"
log "both builds give $digest ($((SECONDS - start)) s for the two)"

# The layout as a tar in name order, with root's owner and the fixed time on every entry.
archive="dist/speaker-levels-$version-oci.tar"
find "$build/first/layout" -exec touch -h -d "@$epoch" {} +
tar -C "$build/first/layout" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  --format=ustar -cf "$archive" oci-layout index.json blobs
log "wrote $archive ($(du -h "$archive" | cut -f1)), image $name, digest $digest"
python3 - "$build/first/layout" <<'SIZES' >&2
import json, sys
blobs = sys.argv[1] + "/blobs/sha256/"
index = json.load(open(blobs + json.load(open(sys.argv[1] + "/index.json"))["manifests"][0]["digest"][7:]))
for entry in index["manifests"]:
    manifest = json.load(open(blobs + entry["digest"][7:]))
    size = sum(layer["size"] for layer in manifest["layers"])
    print(f"[release-oci] linux/{entry['platform']['architecture']}: {size} bytes compressed ({size / 1e6:.2f} MB)")
SIZES

if [ "${SPEAKER_LEVELS_OCI_TEST:-1}" != 0 ]; then
  tests/release/oci_image_test.sh "$archive" "$name" "dist/speaker-levels-$version-linux-x86_64.tar.gz" \
    "dist/speaker-levels-$version-linux-arm64.tar.gz" "$root/examples" "$root/tests/fixtures"
  # The Slurm example's image form on a one-node Slurm: each task runs this machine's image of the
  # archive through srun --container and runc, in a bundle umoci makes; its results are checked
  # against the bare binary of the same release.
  case "$(uname -m)" in aarch64 | arm64) machine=arm64 ;; *) machine=x86_64 ;; esac
  mkdir -p "$build/bare"
  tar -xzf "dist/speaker-levels-$version-linux-$machine.tar.gz" -C "$build/bare"
  tests/slurm_array_test.sh examples/slurm/run-array.sh src/common/failure.hpp \
    "$build/bare/speaker-levels-$version/bin/speaker-levels" --image "$archive"
fi
