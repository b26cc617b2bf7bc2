#!/usr/bin/env bash
# CI phase: the systemd unit's confinement, the Debian package's contents and lintian's verdict,
# then two builds with different settings: the second's version sorts after the first's, and
# `apt-get install` of it over the first replaces the binary and the settings file.
set -euo pipefail
cd "$(dirname "$0")/../.."

echo "== systemd unit: confinement score"
make package
unit=build-package/pixiecore-api.service
# Exposure is printed as 0.0 to 10.0; the threshold counts tenths.
systemd-analyze security --offline=yes --threshold=20 "$unit" | tail -n 1

deb=$(ls build-package/pixiecore-api_*.deb)
echo "== Debian package: lintian"
# Errors fail; the warnings that stay are explained in docs/development.md.
lintian --fail-on error "$deb"

# Outside CI the host's own pixiecore-api package, if there is one, stays untouched.
if [ "${CI:-}" != true ] && dpkg-query -W -f='${db:Status-Status}' pixiecore-api 2>/dev/null |
  grep -qx installed; then
  echo "== Debian package: install checks skipped: pixiecore-api is installed on this host," \
    "and only CI (CI=true) replaces it"
  exit 0
fi

echo "== Debian package: install, check, remove"
installed_files=(/usr/bin/pixiecore-api /usr/lib/systemd/system/pixiecore-api.service
  /usr/share/doc/pixiecore-api/README.md /usr/share/doc/pixiecore-api/haproxy.cfg
  /usr/share/doc/pixiecore-api/settings /usr/share/doc/pixiecore-api/copyright
  /usr/share/doc/pixiecore-api/changelog.gz /usr/share/man/man8/pixiecore-api.8.gz)
dpkg -i "$deb"
getent passwd pixiecore-api
for f in "${installed_files[@]}"; do test -f "$f" || { echo "missing after install: $f"; exit 1; }; done
systemd-analyze verify /usr/lib/systemd/system/pixiecore-api.service
if ls /etc/systemd/system/*.wants/pixiecore-api.service >/dev/null 2>&1; then
  echo "the package enabled the unit by itself"; exit 1
fi
dpkg --purge pixiecore-api
for f in "${installed_files[@]}"; do test ! -e "$f" || { echo "left after removal: $f"; exit 1; }; done
getent passwd pixiecore-api >/dev/null || { echo "removal took the system user"; exit 1; }

echo "== Debian package: a build with other settings upgrades the installed one"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One build directory for both, as a site rebuilds after changing a setting.
for site in a b; do
  make package PACKAGE_BUILD_DIR=build-package-check \
    CMAKE_ARGS="-DBASE_URL=http://boot-$site.example.lan:8080"
  cp build-package-check/pixiecore-api_*.deb "$work/$site.deb"
  dpkg-deb -x "$work/$site.deb" "$work/$site"
done
first=$(dpkg-deb -f "$work/a.deb" Version)
second=$(dpkg-deb -f "$work/b.deb" Version)
echo "first $first, second $second"
dpkg --compare-versions "$second" gt "$first" || { echo "$second does not sort after $first"; exit 1; }
if cmp -s "$work/a/usr/bin/pixiecore-api" "$work/b/usr/bin/pixiecore-api"; then
  echo "the two builds have the same binary"; exit 1
fi
apt_get=(apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends)
DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" "$work/a.deb"
DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" "$work/b.deb"
now=$(dpkg-query -W -f='${Version}' pixiecore-api)
[ "$now" = "$second" ] || { echo "installed $now, not $second"; exit 1; }
cmp /usr/bin/pixiecore-api "$work/b/usr/bin/pixiecore-api"
grep -qx 'BASE_URL=http://boot-b.example.lan:8080' /usr/share/doc/pixiecore-api/settings ||
  { echo "the installed settings file is not the second build's"; exit 1; }
dpkg --purge pixiecore-api
