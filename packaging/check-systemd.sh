#!/usr/bin/env bash
# The two packages under a real systemd, never on this machine: a minimal
# Debian (debootstrap, made once and kept in the cache) booted with
# systemd-nspawn on a network of its own (its loopback only), driven with
# nsenter. Inside it: the earlier version installed, then upgraded to this
# one (the daemons restarted, an edited conffile kept, an earlier package's
# settings carried over, the enabled state kept), both services started
# (kestrel active only once it is ready), a scan priced by the bridge from a
# PostgreSQL database whose password comes as a systemd credential, reloads
# that apply a changed text and fail on a bad file with the daemon still
# serving, the journal's priorities, a settings error that is not
# restarted, an orderly stop, the sandbox's rating, and at purge nothing of
# either package left. Skipped (77) with the reason where no container can
# be booted here.
#   check-systemd.sh BUILD_DIR PACKAGING_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
packaging="$(cd "$2" && pwd)"
fail() {
    echo "FAIL: $*" >&2
    [ -n "${leader:-}" ] && nsenter -t "$leader" -a journalctl --no-pager -n 60 -u kestrel -u kestrel-pricedb >&2 2>/dev/null
    [ -n "${KESTREL_KEEP_CONTAINER:-}" ] && { echo "container kept: leader $leader" >&2; trap - EXIT; }
    exit 1
}
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in debootstrap systemd-nspawn nsenter dpkg-deb cpack; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# The mirror this machine's apt uses, read now (deb822 sources first).
mirror="$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
          grep -v security | head -n 1 || true)"
[ -n "$mirror" ] || mirror="$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)"
[ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
suite=bookworm

arch="$(dpkg --print-architecture)"
version="$(sed -n '1s/^kestrel (\([^)]*\)) .*/\1/p' "$packaging/changelog")"
debs=("$build/kestrel_${version}_${arch}.deb" "$build/kestrel-pricedb_${version}_${arch}.deb")
for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "no $deb: the package test makes it"; done
# What the packages need, and a PostgreSQL server for the shop's items.
needs="$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
         sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u | tr '\n' ',')"
include="systemd,systemd-sysv,dbus,postgresql-15,${needs%,}"

# The root file system, made once per machine for this list and mirror.
cache="${KESTREL_CONTAINER_CACHE:-/var/cache/kestrel-test}"
key="$(printf '%s %s %s\n' "$mirror" "$suite" "$include" | md5sum | cut -c1-12)"
rootfs="$cache/rootfs-$suite-$key"
mkdir -p "$cache"
exec 8>"$cache/make.lock"
flock -w 900 8 || fail "another test kept the container cache's lock for 15 minutes"
if [ ! -e "$rootfs/.made" ]; then
    rm -rf "$rootfs.new"
    started=$SECONDS
    if ! debootstrap --variant=minbase --include="$include" "$suite" "$rootfs.new" "$mirror" \
            >"$cache/debootstrap.log" 2>&1; then
        tail -n 20 "$cache/debootstrap.log" >&2
        rm -rf "$rootfs.new"
        skip "debootstrap could not make a $suite root file system from $mirror"
    fi
    # The container's own PostgreSQL cluster is made at its first boot.
    rm -rf "$rootfs.new/var/lib/apt/lists"/* "$rootfs.new/var/cache/apt"/*.bin
    touch "$rootfs.new/.made"
    rm -rf "$rootfs" && mv "$rootfs.new" "$rootfs"
    echo "root file system made in $((SECONDS - started)) s: $rootfs"
fi
flock -u 8

work="$(mktemp -d "${KESTREL_TEST_ROOT:-${TMPDIR:-/tmp}}/systemd.XXXXXX")"
chmod 755 "$work"
nspawn=""
leader=""
cleanup() {
    if [ -n "$leader" ]; then
        nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
        for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    fi
    [ -n "$nspawn" ] && kill -9 "$nspawn" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The earlier version: this build packed as 1.01.0-1.
mkdir -p "$work/debs/earlier"
cp "${debs[@]}" "$work/debs/"
(cd "$build" && cpack -G DEB -B "$work/cpack" -D CPACK_DEBIAN_PACKAGE_VERSION=1.01.0 \
    -D CPACK_DEBIAN_PACKAGE_RELEASE=1 >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack did not pack the earlier version"; }
cp "$work/cpack/kestrel_1.01.0-1_${arch}.deb" "$work/cpack/kestrel-pricedb_1.01.0-1_${arch}.deb" "$work/debs/earlier/" ||
    fail "no earlier packages"
rm -rf "$work/cpack"

# Booted on a copy of the cached root.
started=$SECONDS
cp -a --reflink=auto "$rootfs" "$work/root"
systemd-nspawn -D "$work/root" --register=no --keep-unit --private-network --machine="kestrel-test-$$" \
    --bind-ro="$work/debs:/debs" -b >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
for _ in $(seq 300); do
    leader="$(pgrep -P "$nspawn" -x systemd || true)"
    [ -n "$leader" ] && break
    kill -0 "$nspawn" 2>/dev/null || { cat "$work/console.log" >&2; skip "systemd-nspawn could not boot a container here"; }
    sleep 0.1
done
[ -n "$leader" ] || skip "systemd-nspawn started no systemd here"
ct() { nsenter -t "$leader" -a "$@"; }
# (its manager answers once it has its socket; "starting" until the boot is done)
state=""
for _ in $(seq 600); do
    state="$(ct systemctl is-system-running 2>/dev/null || true)"
    case "$state" in running|degraded|maintenance|stopping) break ;; esac
    sleep 0.1
done
case "$state" in running|degraded) ;; *) fail "the container's systemd is '${state:-not answering}'" ;; esac
echo "container booted in $((SECONDS - started)) s ($state)"
ct systemctl is-active --quiet postgresql@15-main || ct systemctl start postgresql@15-main || fail "no PostgreSQL in the container"

# What the machine holds before either package: compared after the purge.
listing() {
    ct sh -c 'find /etc /var/lib /var/log /usr/lib/systemd /usr/share/doc /usr/share/man -xdev \
        -not -path "/var/log/journal*" -not -path "/var/lib/systemd/*" -not -path "/var/lib/dpkg/*" \
        -not -path "/var/lib/postgresql/*" -not -path "/var/log/postgresql/*" -not -path "/var/lib/apt/*" \
        -not -path "/var/cache/*" -not -name "*-old" -not -path "/var/log/apt/*" -not -path "/var/log/dpkg.log" \
        -not -path "/var/lib/ucf*" -not -path "/etc/ld.so.cache" 2>/dev/null | sort; getent passwd | cut -d: -f1 | sort'
}
listing >"$work/before.txt"

install_debs() {  # WHAT DEB...
    local what="$1"
    shift
    ct env DEBIAN_FRONTEND=noninteractive dpkg --force-confold -i "$@" >"$work/dpkg.out" 2>&1 ||
        { cat "$work/dpkg.out" >&2; fail "dpkg failed: $what"; }
}
main_pid() { ct systemctl show -p MainPID --value "$1"; }
scan() {  # PORT CODE...: what the display shows
    ct kestrel-device --port "$1" --wait 3000 "${@:2}" 2>&1
}

# 1. The earlier version: kestrel enabled, started, ready.
install_debs "the earlier version" /debs/earlier/kestrel_1.01.0-1_"$arch".deb /debs/earlier/kestrel-pricedb_1.01.0-1_"$arch".deb
[ "$(ct systemctl is-enabled kestrel)" = enabled ] || fail "the first installation did not enable kestrel"
[ "$(ct systemctl is-enabled kestrel-pricedb)" = disabled ] || fail "kestrel-pricedb is enabled before it has a database"
[ "$(ct systemctl show -p Type --value kestrel)" = notify ] || fail "kestrel.service is not Type=notify"
[ "$(ct systemctl is-active kestrel)" = active ] || fail "kestrel is not active after its installation"
# Active means ready: the devices' port takes a device at once.
scan 9101 1 | grep -q "Database Offline" || fail "kestrel, active, did not serve a device"
echo "earlier version installed: kestrel enabled, active once ready, serving"

# 2. The administrator's changes: an edited conffile, and settings an older
# package kept in /var/lib/kestrel (the devices on 9201, the console's allow list).
ct sh -c 'printf "\n; edited by the administrator\n" >>/etc/kestrel/kestrel.ini'
# (as an editor on another system saved it: a byte order mark, CR line ends)
ct sh -c 'printf "\357\273\277[ControlServer]\r\nallow=127.0.0.1\r\n[ConnectManager]\r\nport=9201\r\n" >/var/lib/kestrel/kestrel.ini'
before_pid="$(main_pid kestrel)"
install_debs "the upgrade to $version" /debs/kestrel_"$version"_"$arch".deb /debs/kestrel-pricedb_"$version"_"$arch".deb
grep -q "were carried into /etc/kestrel/kestrel.ini" "$work/dpkg.out" || fail "the upgrade did not say it carried the settings over"
ct grep -qx "; edited by the administrator" /etc/kestrel/kestrel.ini || fail "the upgrade lost the administrator's edit"
ct grep -qx "port=9201" /etc/kestrel/kestrel.ini || fail "the earlier package's port did not reach the conffile"
ct sed -n '/^\[ConnectManager\]/,/^\[/p' /etc/kestrel/kestrel.ini | grep -qx "port=9201" ||
    fail "the earlier package's port is not in [ConnectManager]"
ct /usr/sbin/kestrel --check-config --config /etc/kestrel/kestrel.ini >/dev/null || fail "the carried conffile has mistakes"
[ "$(main_pid kestrel)" != "$before_pid" ] || fail "the upgrade did not restart kestrel"
[ "$(ct systemctl is-active kestrel)" = active ] || fail "kestrel is not active after the upgrade"
scan 9201 1 | grep -q "Database Offline" || fail "kestrel does not serve on the carried port 9201"
ct test -d /var/lib/kestrel-pricedb || fail "the bridge's state directory does not exist after installation"
echo "upgraded: restarted, the edited conffile kept, the earlier settings carried over (devices on 9201)"

# 3. An upgrade from a package that kept no enabled state keeps the service
# as it was; old settings that would make a conffile with mistakes are not
# carried, and both files stay.
ct systemctl disable --quiet kestrel
ct rm -f /var/lib/systemd/deb-systemd-helper-enabled/kestrel.service.dsh-also
ct sh -c 'printf "[ConnectManager]\nport=not-a-port\n" >/var/lib/kestrel/kestrel.ini'
ct cp /etc/kestrel/kestrel.ini /tmp/conffile-before
install_debs "a reinstallation without state" /debs/kestrel_"$version"_"$arch".deb
grep -q "were not carried into /etc/kestrel/kestrel.ini" "$work/dpkg.out" || fail "a bad old file was not refused: $(cat "$work/dpkg.out")"
ct cmp -s /etc/kestrel/kestrel.ini /tmp/conffile-before || fail "a refused carry changed the conffile"
ct test -f /var/lib/kestrel/kestrel.ini || fail "a refused carry moved the old file away"
ct rm -f /var/lib/kestrel/kestrel.ini
[ "$(ct systemctl is-enabled kestrel)" = disabled ] || fail "an upgrade enabled a service the administrator had not"
ct systemctl enable --quiet kestrel
echo "an upgrade from a package without enabled state left kestrel disabled"

# 4. The bridge: README's first step, then the shop's PostgreSQL with the password as a credential.
ct sh -c 'printf "code,description,price\n4006381333931,Pencil HB,0.99\n" >/tmp/items.csv'
ct runuser -u kestrel-pricedb -- kestrel-pricedb --database sqlite:/var/lib/kestrel-pricedb/prices.db \
    --import /tmp/items.csv >"$work/import.out" 2>&1 || { cat "$work/import.out" >&2; fail "README's import step failed"; }
ct runuser -u postgres -- psql -q -c "CREATE ROLE kestrel LOGIN PASSWORD 'In-The-Credential-7'" -c "CREATE DATABASE shop OWNER kestrel" \
    >/dev/null || fail "PostgreSQL took no role"
ct runuser -u postgres -- psql -q -d shop -c "CREATE TABLE items (code text PRIMARY KEY, description text, price numeric)" \
    -c "INSERT INTO items VALUES ('4006381333931', 'Pencil HB', 0.99)" -c "GRANT SELECT ON items TO kestrel" >/dev/null ||
    fail "PostgreSQL took no items"
ct sh -c 'umask 077; echo In-The-Credential-7 >/etc/kestrel/pricedb.password'
ct sh -c 'sed -i "s|^database = .*|database = postgresql://kestrel@127.0.0.1/shop|" /etc/kestrel/pricedb.conf'
ct sh -c 'printf "not-found = first: {code}\n" >>/etc/kestrel/pricedb.conf'
ct mkdir -p /etc/systemd/system/kestrel-pricedb.service.d
ct sh -c 'printf "[Service]\nLoadCredential=pricedb-password:/etc/kestrel/pricedb.password\n" \
    >/etc/systemd/system/kestrel-pricedb.service.d/credential.conf'
ct systemctl daemon-reload
ct systemctl enable --quiet --now kestrel-pricedb || fail "kestrel-pricedb did not start"
for _ in $(seq 100); do scan 9201 4006381333931 | grep -q "Pencil HB" && break; sleep 0.1; done
scan 9201 4006381333931 | grep -q "Pencil HB" || fail "no price from PostgreSQL through the bridge"
ct journalctl -u kestrel-pricedb --no-pager | grep -q "In-The-Credential-7" && fail "the password is in the journal"
echo "a scan priced from PostgreSQL, its password a systemd credential"

# 5. Reloads: a changed text applied; a bad file refused, the daemon serving on.
ct sed -i 's|^;InvalidCodeText=.*|InvalidCodeText=reloaded: invalid|' /etc/kestrel/kestrel.ini
ct systemctl reload kestrel || fail "systemctl reload kestrel failed on a good file"
scan 9201 "a<b" | grep -q "reloaded: invalid" || fail "the reload did not apply the changed text"
pid="$(main_pid kestrel)"
ct cp /etc/kestrel/kestrel.ini /tmp/kestrel.ini.good
ct sed -i '0,/^allow=127.0.0.1$/s//allow=300.1.2.3/' /etc/kestrel/kestrel.ini
ct systemctl reload kestrel 2>/dev/null && fail "systemctl reload kestrel succeeded on a bad file"
[ "$(main_pid kestrel)" = "$pid" ] && [ "$(ct systemctl is-active kestrel)" = active ] || fail "a refused reload stopped kestrel"
scan 9201 4006381333931 | grep -q "Pencil HB" || fail "kestrel stopped serving after a refused reload"
ct journalctl -u kestrel -p warning --no-pager | grep -q "300.1.2.3" || fail "journalctl -p warning does not show why the reload failed"
ct cp /tmp/kestrel.ini.good /etc/kestrel/kestrel.ini
ct sh -c 'sed -i "s|^not-found = first: {code}|not-found = second: {code}|" /etc/kestrel/pricedb.conf'
ct systemctl reload kestrel-pricedb || fail "systemctl reload kestrel-pricedb failed on a good file"
for _ in $(seq 50); do scan 9201 999 | grep -q "second: 999" && break; sleep 0.1; done
scan 9201 999 | grep -q "second: 999" || fail "the bridge's reload did not apply the changed text"
ct sh -c 'printf "lookup-timeout = soon\n" >>/etc/kestrel/pricedb.conf'
ct systemctl reload kestrel-pricedb 2>/dev/null && fail "systemctl reload kestrel-pricedb succeeded on a bad file"
scan 9201 999 | grep -q "second: 999" || fail "the bridge stopped serving after a refused reload"
ct journalctl -u kestrel-pricedb -p err --no-pager | grep -q "lookup-timeout must be a number" ||
    fail "journalctl -p err does not show why the bridge's reload failed"
ct sh -c 'sed -i "/^lookup-timeout = soon$/d" /etc/kestrel/pricedb.conf'
echo "reloads: a changed text applied by each daemon; a bad file fails systemctl reload, the daemon serves on"

# 6. A bridge whose settings cannot work is not restarted, and says why as an error.
ct sh -c 'cp /etc/kestrel/pricedb.conf /tmp/pricedb.conf.good; sed -i "s|^database = .*|database = sqlite:/nowhere.db|" /etc/kestrel/pricedb.conf'
ct systemctl restart kestrel-pricedb 2>/dev/null || true
for _ in $(seq 50); do [ "$(ct systemctl is-active kestrel-pricedb || true)" = failed ] && break; sleep 0.1; done
[ "$(ct systemctl is-active kestrel-pricedb || true)" = failed ] || fail "a bridge with a settings error is not failed"
sleep 6  # longer than RestartSec: a restart would have come by now
[ "$(ct systemctl show -p NRestarts --value kestrel-pricedb)" = 0 ] || fail "a settings error (exit status 2) was restarted"
ct journalctl -u kestrel-pricedb -p err --no-pager | grep -q "/nowhere.db does not exist" || fail "the settings error is not an error in the journal"
ct cp /tmp/pricedb.conf.good /etc/kestrel/pricedb.conf
ct systemctl restart kestrel-pricedb || fail "the bridge did not start again"
echo "a settings error: failed at once, not restarted, its reason at priority err"

# 7. The sandbox as systemd rates the running units; an orderly stop.
for unit in kestrel kestrel-pricedb; do
    exposure="$(ct systemd-analyze security "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
    [ -n "$exposure" ] || fail "systemd-analyze security rated no $unit"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "$unit's exposure is $exposure"
    echo "$unit.service running: exposure $exposure"
done
ct systemctl stop kestrel-pricedb kestrel
last="$(ct journalctl _SYSTEMD_UNIT=kestrel.service -o cat --no-pager | tail -n 1)"
case "$last" in *"Kestrel: finished") ;; *) fail "kestrel's last line is '$last'" ;; esac
echo "stopped in order: $last"

# 8. Removed and purged: nothing of either package is left (the system users
# stay, as files elsewhere may be theirs; the shop's database is the shop's).
ct env DEBIAN_FRONTEND=noninteractive dpkg -r kestrel-pricedb kestrel >"$work/dpkg.out" 2>&1 ||
    { cat "$work/dpkg.out" >&2; fail "removal failed"; }
ct test -e /etc/kestrel/kestrel.ini || fail "removal (not purge) took the settings"
ct env DEBIAN_FRONTEND=noninteractive dpkg -P kestrel-pricedb kestrel >/dev/null || fail "purge failed"
ct test -f /var/lib/kestrel-pricedb/prices.db || fail "purge took the shop's SQLite database"
ct rm -rf /var/lib/kestrel-pricedb /etc/systemd/system/kestrel-pricedb.service.d /etc/kestrel/pricedb.password /tmp/items.csv
ct rmdir /etc/kestrel 2>/dev/null || true
listing | grep -vx "kestrel\|kestrel-pricedb" >"$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt" >"$work/left.txt"; then
    cat "$work/left.txt" >&2
    fail "the purge left (>) or took (<) the files above"
fi
echo "purged: nothing of either package left (the users stay)"
