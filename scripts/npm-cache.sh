# shellcheck shell=bash
# Installs a lint's pinned npm packages into the source tree's .cache/; sourced, not run, by
# scripts/kubernetes-lint.sh and scripts/workflow-lint.sh. The caller defines log().
#
#   npmcache PACKAGES CACHE READY WHAT
#
# PACKAGES is the folder of the package.json and package-lock.json, CACHE the folder that gets
# them with their node_modules, READY a file there that only a whole install has, WHAT the
# packages' names for the log. CACHE counts as
# ready when it holds PACKAGES' lock and READY. npm ci runs in a new folder beside CACHE, renamed
# into place once it has succeeded: an install killed or failed part way leaves no cache that
# passes for ready, and the next run installs again (removing what a killed one left).
npmcache() {
  local packages=$1 cache=$2 ready=$3 what=$4 fresh
  if cmp -s "$packages/package-lock.json" "$cache/package-lock.json" && [ -e "$cache/$ready" ]; then
    return 0
  fi
  log "installing $what into $cache"
  mkdir -p "$(dirname "$cache")"
  rm -rf "$cache".new.*
  fresh=$(mktemp -d "$cache.new.XXXXXX")
  cp "$packages/package.json" "$packages/package-lock.json" "$fresh/"
  if ! (cd "$fresh" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2); then
    rm -rf "$fresh"
    return 1
  fi
  rm -rf "$cache"
  mv "$fresh" "$cache"
}
