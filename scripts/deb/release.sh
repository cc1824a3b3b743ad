#!/usr/bin/env bash
# Debian packages of the static Linux release, for amd64 and arm64:
#
#   scripts/release.sh --target deb   -> dist/speaker-levels_VERSION-1_amd64.deb, _arm64.deb
#
# run by scripts/release.sh as scripts/deb/release.sh VERSION once both archives are in dist/.
# The binaries are the archives' own, unchanged: static, so the packages depend on nothing. Each
# package holds the two programs, their man pages, the licences in Debian's machine-readable
# copyright format (scripts/deb/copyright), the archive's documentation (the README with every
# page it links to, the project's changelog among them) and a Debian changelog, and the
# lintian overrides of scripts/deb/lintian-overrides, each with its reason. Every file's time is
# SOURCE_DATE_EPOCH (default: the last commit's), so the same archives give the same packages.
# lintian then checks both packages, and tests/release/deb_package_test.sh installs, runs and
# removes the amd64 one in a Debian 11 and a Debian 13 root (SPEAKER_LEVELS_DEB_TEST=0 skips that).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
log() { printf '[release-deb] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
[ $# -eq 1 ] || die "usage: scripts/deb/release.sh VERSION"
version=$1
revision=1

# dpkg-deb and lintian are Debian's; debootstrap makes the test's roots.
# shellcheck source=scripts/apt-install.sh
. scripts/apt-install.sh
aptinstall dpkg-dev lintian debootstrap python3

epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || true)}
[ -n "$epoch" ] || die "no SOURCE_DATE_EPOCH and no git history to take it from"
export SOURCE_DATE_EPOCH=$epoch
maintainer=${DEB_MAINTAINER:-$(sed -n 's/^Maintainer: //p' scripts/deb/control)}
date=$(LC_ALL=C date -u -R -d "@$epoch")

build="$root/build-deb"
rm -rf "$build"
mkdir -p "$build" dist
# Each package takes the binaries of the archive of its architecture, and nothing else: both are
# checked by their ELF headers before either package is made.
for arch in amd64 arm64; do
  case "$arch" in amd64) archivearch=x86_64 ;; arm64) archivearch=arm64 ;; esac
  archive="dist/speaker-levels-$version-linux-$archivearch.tar.gz"
  [ -s "$archive" ] || die "$archive is missing"
  scripts/check-architecture.sh "$arch" "$archive" >&2
done
packages=()
for arch in amd64 arm64; do
  case "$arch" in amd64) archivearch=x86_64 ;; arm64) archivearch=arm64 ;; esac
  archive="dist/speaker-levels-$version-linux-$archivearch.tar.gz"
  tar -xzf "$archive" -C "$build"
  from="$build/speaker-levels-$version"
  stage="$build/$arch"
  doc="$stage/usr/share/doc/speaker-levels"
  mkdir -p "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/share/man/man1" "$doc" \
    "$stage/usr/share/lintian/overrides"
  install -m 0755 "$from/bin/speaker-levels" "$from/bin/speaker-levels-view" "$stage/usr/bin/"
  for page in "$from"/share/man/man1/*.1; do
    gzip -9n <"$page" >"$stage/usr/share/man/man1/${page##*/}.gz"
  done
  # The archive's documentation folder, as cmake --install made it, so that every page the README
  # links to is here too, with FFmpeg's configure line and our patches to it; under Debian's names:
  # every page gzipped (README.md.gz), the changelog changelog.gz with CHANGELOG.md.gz a link to
  # it, and the licences in the copyright file instead of beside it (FFmpeg's is Debian's own
  # /usr/share/common-licenses/LGPL-2.1, which the copyright file names).
  cp -R "$from/share/doc/speaker-levels/." "$doc/"
  rm "$doc/LICENSE" "$doc"/FFmpeg-*
  mv "$doc/CHANGELOG.md" "$doc/changelog"
  find "$doc" -type f \( -name '*.md' -o -name changelog \) -exec gzip -9n {} +
  ln -s changelog.gz "$doc/CHANGELOG.md.gz"
  chmod -R u=rwX,go=rX "$doc"
  install -m 0644 scripts/deb/copyright "$doc/copyright"
  {
    printf 'speaker-levels (%s-%s) unstable; urgency=medium\n\n' "$version" "$revision"
    printf '  * Package of the static release %s; see changelog.gz for what it changes.\n\n' "$version"
    printf ' -- %s  %s\n' "$maintainer" "$date"
  } | gzip -9n >"$doc/changelog.Debian.gz"
  install -m 0644 scripts/deb/lintian-overrides "$stage/usr/share/lintian/overrides/speaker-levels"
  rm -rf "$from"

  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  sed -e "s/@VERSION@/$version-$revision/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/^Maintainer: .*/Maintainer: $maintainer/" scripts/deb/control >"$stage/DEBIAN/control"
  (cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -exec touch -h -d "@$epoch" {} +
  deb="dist/speaker-levels_${version}-${revision}_$arch.deb"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  log "wrote $deb ($(du -h "$deb" | cut -f1))"
  packages+=("$deb")
done

# No error and no warning: what lintian would say and we accept is overridden, with the reason.
log "lintian on ${packages[*]}"
lintian --version >&2
if ! lintian --fail-on error,warning --display-level '>=warning' "${packages[@]}" >"$build/lintian.log" 2>&1; then
  cat "$build/lintian.log" >&2
  die "lintian found errors or warnings"
fi
cat "$build/lintian.log" >&2
log "lintian: no error, no warning in ${#packages[@]} packages"

if [ "${SPEAKER_LEVELS_DEB_TEST:-1}" != 0 ]; then
  tests/release/deb_package_test.sh "dist/speaker-levels_${version}-${revision}_amd64.deb"
fi
