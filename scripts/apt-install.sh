# shellcheck shell=bash
# Installs Debian packages that are missing; sourced, not run, by the release scripts and the
# tests that need a tool of Debian's. The caller defines log().
#
#   aptinstall PACKAGE...
#
# Only the packages not installed yet are installed, through sudo when not root. The package lists
# are read first: a fresh system or container has none, and apt-get install then finds nothing.
# apt's own output goes to stderr, so that a caller's stdout carries only what the caller prints.
aptinstall() {
  local missing=() package sudo=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  log "installing ${missing[*]}"
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}
