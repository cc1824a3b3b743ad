#!/usr/bin/env bash
# Runs the smoke check of a Linux archive in a container of another distribution, as it comes:
#
#   tests/release/smoke_in_container.sh IMAGE ARCHIVE      (e.g. alpine:3.20)
#
# The clone is mounted read-only; the check needs tar, gzip and awk, which a few minimal images
# leave out (Amazon Linux, Rocky, Fedora): those are installed with the image's own package
# manager first, and nothing else. Needs docker; prints smoke.sh's verdict line and exits with
# its status.
set -euo pipefail
image=${1:?usage: smoke_in_container.sh IMAGE ARCHIVE}
archive=${2:?usage: smoke_in_container.sh IMAGE ARCHIVE}
root=$(CDPATH= cd "$(dirname "$0")/../.." && pwd)
archive=$(CDPATH= cd "$(dirname "$archive")" && pwd)/$(basename "$archive")
case "$archive" in
  "$root"/*) inside="/src/${archive#"$root"/}" mounts=() ;;
  *) inside="/archive/${archive##*/}" mounts=(-v "$archive:$inside:ro") ;;
esac
docker run --rm -v "$root:/src:ro" ${mounts[@]+"${mounts[@]}"} -w /src "$image" sh -c '
  for tool in tar gzip awk; do
    command -v "$tool" >/dev/null 2>&1 && continue
    if command -v dnf >/dev/null 2>&1; then dnf install -y -q tar gzip gawk >/dev/null
    elif command -v yum >/dev/null 2>&1; then yum install -y -q tar gzip gawk >/dev/null
    elif command -v apk >/dev/null 2>&1; then apk add -q tar gzip gawk
    elif command -v apt-get >/dev/null 2>&1; then apt-get update -qq && apt-get install -y -qq tar gzip gawk >/dev/null
    fi
    break
  done
  exec sh tests/release/smoke.sh "$1"' smoke "$inside"
