#!/usr/bin/env bash
# The Debian package end to end, as CI runs it: build it from the current
# build, check it (lintian, the menu entry, the AppStream metainfo), install it
# with apt, and start the installed program under Xvfb with a fresh home and
# no settings: its window shows the sign-in form served by the local services
# it started itself. Installs system-wide, so `make test` runs it only in CI.
set -euo pipefail
cd "$(dirname "$0")/.."

rm -f build/package/quarlo_*.deb
(cd build && cpack --config CPackConfig.cmake >/dev/null)
debs=(build/package/quarlo_*.deb)
deb=${debs[0]}
echo "built $deb ($(du -h "$deb" | cut -f1))"
dpkg-deb --field "$deb" Depends

echo "--- lintian"
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "--- desktop-file-validate"
desktop-file-validate packaging/linux/com.quarlo.desktop.desktop
echo "--- appstreamcli validate"
appstreamcli validate --no-net packaging/linux/com.quarlo.desktop.metainfo.xml

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "./$deb"
/usr/bin/quarlo --version

QUARLO_PROGRAM=/usr/bin/quarlo tests/e2e/run.sh tests/e2e/journeys/own-services.e2e.ts
