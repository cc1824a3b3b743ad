#!/usr/bin/env bash
# Checks Kubernetes manifests (examples/kubernetes/*.yaml, or the files given) against Kubernetes'
# own API types: tsc over the kubernetes-models types, their JSON schemas, and the rules between
# fields that the API server adds (scripts/kubernetes-lint/lint.cjs). The packages are pinned by
# version and integrity in scripts/kubernetes-lint/package-lock.json and installed into the
# source tree's .cache/ (never system-wide), whole or not at all (scripts/npm-cache.sh); after
# that the check runs offline. Needs Node.js with npm, installed from Debian where it is missing.
#
#   scripts/kubernetes-lint.sh [MANIFEST...]
#
# Prints one line per problem (FILE:LINE: FIELD: WHAT), then a count; exits 1 on any problem.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cache="$root/.cache/kubernetes-lint"
log() { echo "[kubernetes-lint] $*" >&2; }
if ! command -v npm >/dev/null 2>&1; then
  # shellcheck source=scripts/apt-install.sh
  . "$here/apt-install.sh"
  aptinstall npm
fi
# shellcheck source=scripts/npm-cache.sh
. "$here/npm-cache.sh"
npmcache "$here/kubernetes-lint" "$cache" node_modules/kubernetes-models/package.json "kubernetes-models and typescript"
if [ $# -eq 0 ]; then set -- "$root"/examples/kubernetes/*.yaml; fi
NODE_PATH="$cache/node_modules" exec node "$here/kubernetes-lint/lint.cjs" "$@"
