#!/usr/bin/env bash
# The Debian packages as a person gets them: lintian on them, then, in a clean Debian 12 root
# made by mmdebstrap from Debian's own repository, installed with their dependencies, run, and
# purged without a trace.
#
#   tests/packaging/install_test.sh DEB_DIR ARTIFACT_DIR
#
# The root's downloaded packages are kept in ${XDG_CACHE_HOME:-~/.cache}/nimbrel/debian-root
# for the next run. Root only (mmdebstrap's root mode, chroot).
set -euo pipefail

debs=$(realpath "$1")
artifacts=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"
shopt -s nullglob
changes=("$debs"/nimbrel_*.changes)
host=("$debs"/nimbrel_*_*.deb)
cloud=("$debs"/nimbrel-cloud_*_*.deb)
if [ ${#changes[@]} -ne 1 ] || [ ${#host[@]} -ne 1 ] || [ ${#cloud[@]} -ne 1 ]; then
  echo "install_test: no packages in $debs (make deb builds them)" >&2
  exit 1
fi
[ "$(id -u)" -eq 0 ] || { echo "install_test: needs root (mmdebstrap, chroot)" >&2; exit 1; }

echo "== lintian"
# Errors fail the test; warnings are kept in the artifacts and printed.
lintian --fail-on error --tag-display-limit 0 "${changes[0]}" | tee "$artifacts/lintian.txt"

cache="${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel/debian-root"
mkdir -p "$cache"
mirror=http://deb.debian.org/debian
echo "== a clean Debian 12 root"
# The test itself runs in the root's last hook, while mmdebstrap has /proc and /dev mounted
# there; the root is thrown away after.
mmdebstrap --variant=apt --include=systemd,desktop-file-utils,man-db,ca-certificates \
  --skip=download/empty \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives"; cp -a '"$cache"'/. "$1/var/cache/apt/archives/"' \
  --customize-hook='cp -a "$1/var/cache/apt/archives/." '"$cache"'/ || true' \
  --customize-hook="$here/in_root.sh \"\$1\" ${host[0]} ${cloud[0]} $artifacts" \
  --customize-hook='cp -a "$1/var/cache/apt/archives/." '"$cache"'/ || true' \
  bookworm /dev/null \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"
echo "install_test: passed"
