#!/usr/bin/env bash
# Installs, reinstalls, upgrades and purges the two packages on this
# machine and checks what Debian expects at each step: the system users, the
# conffiles and their modes, the service enabled on the first installation
# and an administrator's choice kept across a reinstall and an upgrade,
# nothing read from /usr/share/doc, and at purge only what the packages made
# gone. Run as root, one at a time per machine (a lock sees to it); skips
# when the packages are installed here by somebody else.
#   check-install.sh BUILD_DIR
set -euo pipefail
build="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
command -v deb-systemd-helper >/dev/null || skip "init-system-helpers is not installed"

# One installing test per machine at a time (other checkouts' suites too).
locks=/tmp/kestrel-test-ports
mkdir -p "$locks" && chmod 1777 "$locks" 2>/dev/null || true
exec 9>"$locks/dpkg.lock"
flock -w 600 9 || fail "another test kept the machine's package lock for 10 minutes"

marker=/var/lib/kestrel-package-test
for package in kestrel kestrel-pricedb; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed\|config-files"; then
        [ -e "$marker" ] || skip "$package is installed on this machine by somebody else; leaving it alone"
    fi
done
dpkg --purge kestrel-pricedb kestrel >/dev/null 2>&1 || true  # what an earlier, interrupted run left

version="$(dpkg-deb -f "$(ls "$build"/kestrel_*.deb | head -n 1)" Version)"
arch="$(dpkg --print-architecture)"
first=("$build/kestrel_${version}_${arch}.deb" "$build/kestrel-pricedb_${version}_${arch}.deb")
for deb in "${first[@]}"; do [ -f "$deb" ] || fail "no $deb: the package test makes it"; done
# The version one higher: the same build, packed again as the next version.
higher="$(awk -v v="$version" 'BEGIN { split(v, p, "."); printf "%d.%02d", p[1], p[2] + 1 }')"
upgrade_dir="$(mktemp -d)"
cleanup() {
    dpkg --purge kestrel-pricedb kestrel >/dev/null 2>&1 || true
    rm -f "$marker"
    rm -rf "$upgrade_dir"
}
trap cleanup EXIT
(cd "$build" && cpack -G DEB -R "$higher" -B "$upgrade_dir" >"$upgrade_dir/cpack.log" 2>&1) || {
    cat "$upgrade_dir/cpack.log" >&2
    fail "cpack did not pack version $higher"
}
next=("$upgrade_dir/kestrel_${higher}_${arch}.deb" "$upgrade_dir/kestrel-pricedb_${higher}_${arch}.deb")

wants=/etc/systemd/system/multi-user.target.wants
state=/var/lib/systemd/deb-systemd-helper-enabled
enabled() { [ -L "$wants/$1.service" ]; }
install_debs() {  # install_debs WHAT DEB...
    local what="$1"
    shift
    if ! out="$(DEBIAN_FRONTEND=noninteractive dpkg --force-confold "$@" 2>&1)"; then
        echo "$out" >&2
        fail "dpkg failed: $what"
    fi
}
owner_mode() { stat -c '%U:%G %a' "$1"; }

# 1. The first installation, on an image without /usr/share/doc.
touch "$marker"
install_debs "first installation" --path-exclude='/usr/share/doc/*' -i "${first[@]}"
[ ! -e /usr/share/doc/kestrel/copyright ] || fail "the path exclusion did not hold"
for user in kestrel kestrel-pricedb; do
    entry="$(getent passwd "$user")" || fail "no system user $user"
    uid="$(cut -d: -f3 <<<"$entry")"
    [ "$uid" -lt 1000 ] || fail "$user is not a system user (uid $uid)"
    [ "$(cut -d: -f7 <<<"$entry")" = /usr/sbin/nologin ] || fail "$user can log in"
done
[ "$(owner_mode /etc/kestrel/kestrel.ini)" = "root:root 644" ] || fail "kestrel.ini is $(owner_mode /etc/kestrel/kestrel.ini)"
[ "$(owner_mode /etc/kestrel/pricedb.conf)" = "root:kestrel-pricedb 640" ] ||
    fail "pricedb.conf is $(owner_mode /etc/kestrel/pricedb.conf)"
enabled kestrel || fail "kestrel.service is not enabled by the first installation"
enabled kestrel-pricedb && fail "kestrel-pricedb.service is enabled before it has a database"
[ -e "$state/kestrel.service.dsh-also" ] || fail "deb-systemd-helper keeps no state for kestrel.service"
# The installed programs, and the settings as the unit checks them before a start.
[ "$(/usr/sbin/kestrel --version)" = "kestrel $version" ] || fail "the installed kestrel says $(/usr/sbin/kestrel --version)"
runuser -u kestrel -- /usr/sbin/kestrel --check-config --config /etc/kestrel/kestrel.ini ||
    fail "the installed settings do not pass the unit's ExecStartPre"
[ "$(runuser -u kestrel-pricedb -- cat /etc/kestrel/pricedb.conf 2>/dev/null | head -c 1)" = "#" ] ||
    fail "the bridge's user cannot read its settings"
runuser -u kestrel -- cat /etc/kestrel/pricedb.conf >/dev/null 2>&1 && fail "others can read the bridge's settings"
echo "installed: users, conffiles and modes, kestrel enabled, kestrel-pricedb not, nothing read from /usr/share/doc"

# 2. The administrator's changes: a setting edited, kestrel disabled, the bridge enabled.
echo "; edited by the administrator" >>/etc/kestrel/kestrel.ini
edited="$(md5sum </etc/kestrel/kestrel.ini)"
systemctl disable kestrel.service >/dev/null 2>&1
systemctl enable kestrel-pricedb.service >/dev/null 2>&1
enabled kestrel && fail "systemctl disable left kestrel enabled"
enabled kestrel-pricedb || fail "systemctl enable did not enable kestrel-pricedb"
# What the services make as they run: their state directories, kestrel's
# log file (with a logpath there), and the shop's SQLite database.
install -d -o kestrel -g kestrel /var/lib/kestrel /var/log/kestrel
echo "a log line" >/var/log/kestrel/kestrel.log
echo "an older log line" >/var/log/kestrel/kestrel.log.1
install -d -o kestrel-pricedb -g kestrel-pricedb /var/lib/kestrel-pricedb
echo "the shop's items" >/var/lib/kestrel-pricedb/prices.db

# 3. The same version again, then the version one higher: every choice kept.
for step in "reinstall:${first[*]}" "upgrade to $higher:${next[*]}"; do
    what="${step%%:*}"
    read -r -a debs <<<"${step#*:}"
    install_debs "$what" -i "${debs[@]}"
    [ "$(md5sum </etc/kestrel/kestrel.ini)" = "$edited" ] || fail "$what: the edited kestrel.ini was replaced"
    enabled kestrel && fail "$what: kestrel.service was enabled again"
    enabled kestrel-pricedb || fail "$what: kestrel-pricedb.service is no longer enabled"
    [ "$(owner_mode /etc/kestrel/pricedb.conf)" = "root:kestrel-pricedb 640" ] ||
        fail "$what: pricedb.conf is $(owner_mode /etc/kestrel/pricedb.conf)"
    echo "$what: settings, modes and the enabled state kept"
done
[ "$(dpkg-query -W -f='${Version}' kestrel)" = "$higher" ] || fail "the upgrade did not take"
# Restarted after an upgrade: the scripts do it the way debhelper does (no
# systemd runs here to watch it happen).
grep -q "deb-systemd-invoke \$action" /var/lib/dpkg/info/kestrel.postinst || fail "kestrel's postinst restarts nothing"
grep -q "deb-systemd-invoke try-restart" /var/lib/dpkg/info/kestrel-pricedb.postinst ||
    fail "kestrel-pricedb's postinst restarts nothing"

# 4. Removed, then purged: what the packages made goes, the shop's data stays.
install_debs "removal" -r kestrel-pricedb kestrel
[ -e /etc/kestrel/kestrel.ini ] || fail "removal (not purge) took the settings"
install_debs "purge" -P kestrel-pricedb kestrel
for gone in /etc/kestrel "$wants/kestrel.service" "$wants/kestrel-pricedb.service" \
            "$state/kestrel.service.dsh-also" "$state/kestrel-pricedb.service.dsh-also" /var/log/kestrel \
            /var/lib/kestrel; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "purge left $gone"
done
dpkg-statoverride --list /etc/kestrel/pricedb.conf >/dev/null && fail "purge left the statoverride"
[ "$(cat /var/lib/kestrel-pricedb/prices.db)" = "the shop's items" ] || fail "purge took the shop's SQLite database"
getent passwd kestrel >/dev/null || fail "purge removed the system user (files elsewhere may be its)"
rm -rf /var/lib/kestrel-pricedb
echo "purged: conffiles, links, helper state, statoverride, logs and empty directories gone; the shop's database and the users stay"
