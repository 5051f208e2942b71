#!/usr/bin/env bash
# Builds the Debian package and checks what a shop server would get from it:
# the files, the dependencies, the unit, and a binary that runs.
#   check-package.sh BUILD_DIR PACKAGING_DIR
set -euo pipefail
build="$1"
packaging="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack did not build the package"
deb="$(ls "$build"/kestrel_1.01_*.deb | head -n 1)"
[ -f "$deb" ] || fail "no kestrel_1.01_<arch>.deb in $build"
echo "package: $deb"

files="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
for wanted in ./usr/sbin/kestrel ./usr/bin/kestrel-device ./usr/bin/kestrel-pricedb ./usr/bin/kestrelctl \
              ./usr/lib/systemd/system/kestrel.service ./etc/logrotate.d/kestrel \
              ./usr/share/doc/kestrel/kestrel.ini.example; do
    grep -qx -- "$wanted" <<<"$files" || fail "the package lacks $wanted"
done
echo "files: all there"

depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
grep -q 'libwx_baseu\|libwxbase3.2' <<<"$depends" || fail "Depends lacks the wxBase 3.2 runtime"
grep -q 'libsqlite3-0' <<<"$depends" || fail "Depends lacks SQLite"
grep -q 'libpq5' <<<"$depends" || fail "Depends lacks PostgreSQL's client library"
grep -q 'libmariadb3' <<<"$depends" || fail "Depends lacks MariaDB's client library"
grep -q 'libcsv3' <<<"$depends" || fail "Depends lacks libcsv"
grep -q -- '-dev' <<<"$depends" && fail "Depends names a -dev package"

control="$(mktemp -d)"
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control/DEBIAN"
for script in postinst prerm postrm conffiles; do
    [ -f "$control/DEBIAN/$script" ] || fail "the package lacks its $script"
done
grep -q "useradd --system" "$control/DEBIAN/postinst" || fail "postinst makes no system user"
grep -q "systemctl enable\|systemctl start" "$control/DEBIAN/postinst" && fail "postinst enables or starts the service"

dpkg-deb -x "$deb" "$control/root"
version="$("$control/root/usr/sbin/kestrel" --version)"
[ "$version" = "kestrel 1.01" ] || fail "the packaged kestrel says '$version'"
echo "packaged binary: $version"

unit="$control/root/usr/lib/systemd/system/kestrel.service"
for line in "Type=notify" "ExecStart=/usr/sbin/kestrel --foreground" "User=kestrel" \
            "WorkingDirectory=/var/lib/kestrel" "Restart=on-failure" 'ExecReload=/bin/kill -HUP $MAINPID' \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "ReadWritePaths=/var/lib/kestrel /var/log/kestrel" \
            "ProtectHome=yes" "PrivateTmp=yes"; do
    grep -qxF -- "$line" "$unit" || fail "the unit lacks '$line'"
done
grep -q "postrotate" "$control/root/etc/logrotate.d/kestrel" || fail "logrotate file has no postrotate"
grep -q "HUP" "$control/root/etc/logrotate.d/kestrel" || fail "logrotate file sends no HUP"

if ! command -v systemd-analyze >/dev/null; then
    echo "unit checked by hand only: systemd-analyze is not on this machine"
    exit 0
fi
# systemd-analyze verify wants the unit's programs where the unit says: a
# copy of the unit names the extracted kestrel instead of /usr/sbin/kestrel.
mkdir -p "$control/unit"
sed "s|/usr/sbin/kestrel|$control/root/usr/sbin/kestrel|" "$unit" >"$control/unit/kestrel.service"
# It reports some faults (an unknown value) with exit status 0: any word from it counts.
if out="$(systemd-analyze verify "$control/unit/kestrel.service" 2>&1)" && [ -z "$out" ]; then
    echo "systemd-analyze verify: clean"
else
    echo "$out" >&2
    if grep -qi "operation not permitted\|not supported\|failed to initialize\|No such file or directory.*bus" <<<"$out"; then
        echo "SKIP: systemd-analyze verify cannot run here"
        exit 77
    fi
    fail "systemd-analyze verify reports the unit"
fi
