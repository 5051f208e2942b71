#!/usr/bin/env bash
# Builds the two Debian packages and checks what a Debian administrator
# would look at before deploying them: lintian, the files and conffiles,
# each package's dependencies, hardened and stripped binaries, the manual
# pages (rendering, and saying what --help says), the shipped settings, and
# the units (systemd-analyze verify and security).
#   check-package.sh BUILD_DIR PACKAGING_DIR
set -euo pipefail
build="$1"
packaging="$2"
source_dir="$(cd "$packaging/.." && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && rm -f ./*.deb ./*.ddeb && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack did not build the packages"; }
# The programs say KESTREL_VERSION; the packages carry the changelog's version.
version="$(sed -n 's/^set(KESTREL_VERSION \(.*\))$/\1/p' "$source_dir/CMakeLists.txt")"
package_version="$(sed -n '1s/^kestrel (\([^)]*\)) .*/\1/p' "$packaging/changelog")"
case "$package_version" in
    "$version".*-*) ;;
    *) fail "the changelog's version $package_version is not $version.N-REVISION" ;;
esac
arch="$(dpkg --print-architecture)"
daemon_deb="$build/kestrel_${package_version}_${arch}.deb"
bridge_deb="$build/kestrel-pricedb_${package_version}_${arch}.deb"
debug_debs=("$build/kestrel-dbgsym_${package_version}_${arch}.ddeb" "$build/kestrel-pricedb-dbgsym_${package_version}_${arch}.ddeb")
for deb in "$daemon_deb" "$bridge_deb" "${debug_debs[@]}"; do
    [ -f "$deb" ] || fail "cpack made no $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Version)" = "$package_version" ] || fail "$(basename "$deb") is not version $package_version"
done
echo "packages: $(cd "$build" && ls ./*.deb ./*.ddeb | tr '\n' ' ')"

# Reproducible: the same commit packed again gives the same bytes.
again="$(mktemp -d)"
(cd "$build" && cpack -G DEB -B "$again" >"$again/cpack.log" 2>&1) || { cat "$again/cpack.log" >&2; fail "cpack did not pack again"; }
for deb in "$daemon_deb" "$bridge_deb" "${debug_debs[@]}"; do
    cmp -s "$deb" "$again/$(basename "$deb")" || fail "$(basename "$deb") packed again differs: not reproducible"
done
rm -rf "$again"
# The debug packages' md5sums name what they install, so that dpkg --verify checks it.
for deb in "${debug_debs[@]}"; do
    sums="$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums)"
    [ -n "$sums" ] || fail "$(basename "$deb") has no md5sums"
    paths="$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {sub(/^\.\//, "", $NF); print $NF}' | sort)"
    [ "$(awk '{print $2}' <<<"$sums" | sort)" = "$paths" ] || fail "$(basename "$deb")'s md5sums do not name its files: $sums"
done
echo "reproducible (packed twice, the same bytes); the debug packages' md5sums name their files"

# lintian: no error and no warning (information tags are listed, not failed).
if ! out="$(lintian --fail-on error,warning "$daemon_deb" "$bridge_deb" 2>&1)"; then
    echo "$out" >&2
    fail "lintian reports errors or warnings"
fi
grep -v "running with root privileges" <<<"$out" | sed 's/^/lintian: /' || true
echo "lintian: no errors, no warnings"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Files, conffiles, modes.
contents() { dpkg-deb -c "$1" | awk '{print $1, $2, $NF}'; }
has() {  # has DEB MODE PATH
    grep -qx -- "$2 root/root $3" <<<"$(contents "$1")" || fail "$(basename "$1") lacks $3 ($2)"
}
has "$daemon_deb" -rwxr-xr-x ./usr/sbin/kestrel
has "$daemon_deb" -rwxr-xr-x ./usr/bin/kestrelctl
has "$daemon_deb" -rwxr-xr-x ./usr/bin/kestrel-device
has "$daemon_deb" -rw-r--r-- ./usr/lib/systemd/system/kestrel.service
has "$daemon_deb" -rw-r--r-- ./etc/kestrel/kestrel.ini
has "$daemon_deb" -rw-r--r-- ./etc/logrotate.d/kestrel
has "$daemon_deb" -rw-r--r-- ./usr/share/doc/kestrel/copyright
has "$daemon_deb" -rw-r--r-- ./usr/share/doc/kestrel/changelog.Debian.gz
has "$daemon_deb" -rw-r--r-- ./usr/share/kestrel/prometheus/kestrel-rules.yml
has "$daemon_deb" -rw-r--r-- ./usr/share/kestrel/grafana/kestrel-dashboard.json
has "$daemon_deb" -rw-r--r-- ./usr/share/kestrel/prometheus/kestrel-chain-rules.yml
has "$daemon_deb" -rw-r--r-- ./usr/share/kestrel/grafana/kestrel-chain-dashboard.json
has "$daemon_deb" -rw-r--r-- ./usr/share/doc/kestrel/examples/chain/headoffice.sql
for page in man8/kestrel.8 man5/kestrel.ini.5 man1/kestrelctl.1 man1/kestrel-device.1; do
    has "$daemon_deb" -rw-r--r-- "./usr/share/man/$page.gz"
done
has "$bridge_deb" -rwxr-xr-x ./usr/sbin/kestrel-pricedb
has "$bridge_deb" -rw-r--r-- ./usr/lib/systemd/system/kestrel-pricedb.service
has "$bridge_deb" -rw-r--r-- ./etc/kestrel/pricedb.conf
has "$bridge_deb" -rw-r--r-- ./usr/share/doc/kestrel-pricedb/copyright
has "$bridge_deb" -rw-r--r-- ./usr/share/man/man8/kestrel-pricedb.8.gz
grep -q 'kestrel-pricedb' <<<"$(contents "$daemon_deb")" && fail "kestrel holds the bridge"
grep -q 'bin/kestrel$\|bin/kestrelctl' <<<"$(contents "$bridge_deb")" && fail "kestrel-pricedb holds the daemon's programs"
for deb in "$daemon_deb" "$bridge_deb"; do
    name="$(dpkg-deb -f "$deb" Package)"
    mkdir -p "$work/$name"
    dpkg-deb -e "$deb" "$work/$name/DEBIAN"
    dpkg-deb -x "$deb" "$work/$name/root"
    # Every file in /etc is a conffile, and every conffile is in /etc.
    diff <(cd "$work/$name/root" && find etc -type f | sed 's|^|/|' | sort) <(sort "$work/$name/DEBIAN/conffiles") \
        || fail "$name: the files in /etc and the conffiles differ"
    for script in postinst prerm postrm; do
        sh -n "$work/$name/DEBIAN/$script" || fail "$name: $script is not valid sh"
        grep -q "deb-systemd-" "$work/$name/DEBIAN/$script" || fail "$name: $script leaves the service alone"
        grep -q "/usr/share/doc" "$work/$name/DEBIAN/$script" && fail "$name: $script reads /usr/share/doc"
    done
done
grep -q 'adduser --system' "$work/kestrel/DEBIAN/postinst" || fail "kestrel's postinst makes no system user"
grep -q 'dpkg-statoverride --update --add root kestrel-pricedb 0640 /etc/kestrel/pricedb.conf' \
    "$work/kestrel-pricedb/DEBIAN/postinst" || fail "kestrel-pricedb's settings are not kept from others"
echo "files and conffiles: as they should be"

# Each package depends on what its own programs link, and on nothing to build with.
daemon_depends="$(dpkg-deb -f "$daemon_deb" Depends)"
bridge_depends="$(dpkg-deb -f "$bridge_deb" Depends)"
echo "kestrel Depends: $daemon_depends"
echo "kestrel-pricedb Depends: $bridge_depends"
for wanted in libwxbase3.2 libsystemd0 libprometheus-cpp-pull libssl3 libcrypt1 adduser init-system-helpers; do
    grep -q "$wanted" <<<"$daemon_depends" || fail "kestrel does not depend on $wanted"
done
for unwanted in libpq5 libmariadb3 libsqlite3 libcsv; do
    grep -q "$unwanted" <<<"$daemon_depends" && fail "kestrel depends on $unwanted, which only the bridge links"
done
for wanted in libpq5 libmariadb3 libsqlite3-0 libcsv3 libssl3 libcrypt1 adduser init-system-helpers; do
    grep -q "$wanted" <<<"$bridge_depends" || fail "kestrel-pricedb does not depend on $wanted"
done
grep -q "libwx" <<<"$bridge_depends" && fail "kestrel-pricedb depends on wxWidgets, which it does not link"
grep -q -- "-dev" <<<"$daemon_depends $bridge_depends" && fail "a package depends on a -dev package"
# The units' reload runs /bin/kill, which is procps's (not Essential).
for depends in "$daemon_depends" "$bridge_depends"; do
    grep -qw "procps" <<<"$depends" || fail "a package runs /bin/kill in its unit but does not depend on procps"
done
[ "$(dpkg-deb -f "$daemon_deb" Recommends)" = "kestrel-pricedb" ] || fail "kestrel does not recommend kestrel-pricedb"

# Hardened (PIE, full RELRO, fortified, stack protector) and stripped.
for program in kestrel/root/usr/sbin/kestrel kestrel/root/usr/bin/kestrelctl kestrel/root/usr/bin/kestrel-device \
               kestrel-pricedb/root/usr/sbin/kestrel-pricedb; do
    binary="$work/$program"
    name="$(basename "$program")"
    # (whole outputs first: grep -q ending a pipe early would fail it under pipefail)
    kind="$(file "$binary")" header="$(readelf -h "$binary")" segments="$(readelf -lW "$binary")"
    dynamic="$(readelf -dW "$binary")" symbols="$(readelf --dyn-syms -W "$binary")"
    grep -q ", stripped" <<<"$kind" || fail "$name is not stripped"
    grep -q "Type:.*DYN" <<<"$header" || fail "$name is not position independent"
    grep -q "GNU_RELRO" <<<"$segments" || fail "$name has no RELRO"
    grep -q "BIND_NOW\|FLAGS.*NOW" <<<"$dynamic" || fail "$name is not linked with -z now"
    grep -q "__[a-z_]*_chk" <<<"$symbols" || fail "$name uses no fortified functions"
    grep -q "__stack_chk_fail" <<<"$symbols" || fail "$name has no stack protector"
    # the packaged program runs and says the package's version
    said="$("$binary" --version)"
    [ "$said" = "$name $version" ] || fail "the packaged $name says '$said'"
done
echo "binaries: stripped, PIE, full RELRO, fortified, stack protector; each says $version"

# Manual pages: they render without a warning, and each program's page and
# its --help name the same options.
for page in kestrel/root/usr/share/man/man8/kestrel.8.gz kestrel/root/usr/share/man/man5/kestrel.ini.5.gz \
            kestrel/root/usr/share/man/man1/kestrelctl.1.gz kestrel/root/usr/share/man/man1/kestrel-device.1.gz \
            kestrel-pricedb/root/usr/share/man/man8/kestrel-pricedb.8.gz; do
    name="$(basename "$page" .gz)"
    if ! MANWIDTH=300 man --warnings -l "$work/$page" >"$work/$name.txt" 2>"$work/$name.err" || [ -s "$work/$name.err" ]; then
        cat "$work/$name.err" >&2
        fail "$name does not render cleanly"
    fi
    [ "$(wc -l <"$work/$name.txt")" -gt 20 ] || fail "$name rendered to almost nothing"
done
options() { grep -o -- '--[a-z][a-z-]*' | sed 's/-*$//' | sort -u; }
for program in kestrel/root/usr/sbin/kestrel kestrel/root/usr/bin/kestrelctl kestrel/root/usr/bin/kestrel-device \
               kestrel-pricedb/root/usr/sbin/kestrel-pricedb; do
    name="$(basename "$program")"
    page="$(ls "$work"/"$name".[18].txt)"
    helped="$("$work/$program" --help | options)"
    paged="$(options <"$page")"
    missing="$(comm -23 <(echo "$helped") <(echo "$paged"))"
    [ -z "$missing" ] || fail "$name(8/1) does not describe $(echo $missing) of its --help"
    unknown="$(comm -13 <(echo "$helped") <(echo "$paged"))"
    [ -z "$unknown" ] || fail "$name's page names $(echo $unknown), which its --help does not know"
done
echo "manual pages: render cleanly; each program's page and --help name the same options"

# kestrel.ini(5), the shipped settings and kestrel agree: every key the page
# describes is in the shipped file with the page's default where it is
# left commented, and kestrel takes the page's keys with their defaults.
page_keys="$work/page-keys"
# (A group of the operator's own names, such as [Idle/NAME], has no keys of the shipped file.)
awk '/^# \[/ { own = !match($0, /\[[A-Za-z]*\]/); group = substr($0, RSTART + 1, RLENGTH - 2) }
     /^# THE TOP/ { group = ""; own = 0 }
     /^\*[A-Za-z]+\*=/ && !own { key = $0; sub(/^\*/, "", key); sub(/\*=.*/, "", key)
                         value = $0; sub(/^\*[A-Za-z]+\*=/, "", value); sub(/^_/, "", value); sub(/_$/, "", value)
                         gsub(/\\\\/, "\\", value); print group "|" key "|" value }' \
    "$packaging/man/kestrel.ini.5.scd" >"$page_keys"
[ "$(wc -l <"$page_keys")" -gt 25 ] || fail "kestrel.ini(5) describes too few keys: $(wc -l <"$page_keys")"
shipped="$work/kestrel/root/etc/kestrel/kestrel.ini"
all_defaults="$work/defaults.ini"
: >"$all_defaults"
last_group="-"
while IFS='|' read -r group key value; do
    in_group="$(awk -v g="$group" '/^\[/ { current = substr($0, 2, length($0) - 2); next }
                                    current == g { print }' "$shipped")"
    # set, or left commented with the default
    if ! grep -qE "^$key=" <<<"$in_group"; then
        line="$(grep -E "^;$key=" <<<"$in_group" || true)"
        [ -n "$line" ] || fail "the shipped kestrel.ini lacks [$group] $key"
        [ "$line" = ";$key=$value" ] ||
            fail "the shipped kestrel.ini says '$line' where kestrel.ini(5) gives the default '$key=$value'"
    fi
    if [ "$group" != "$last_group" ]; then
        [ -n "$group" ] && echo "[$group]" >>"$all_defaults"
        last_group="$group"
    fi
    echo "$key=$value" >>"$all_defaults"
done <"$page_keys"
"$work/kestrel/root/usr/sbin/kestrel" --check-config --config "$shipped" || fail "kestrel finds the shipped kestrel.ini unsound"
# (the metrics port's default is 0, nothing; every other default is a valid value)
"$work/kestrel/root/usr/sbin/kestrel" --check-config --config "$all_defaults" \
    || fail "kestrel does not take every key of kestrel.ini(5) with its default"
echo "kestrel.ini(5): $(wc -l <"$page_keys") keys, all in the shipped file with the same defaults, all taken by kestrel"

# The units.
for unit in kestrel kestrel-pricedb; do
    file="$work/$unit/root/usr/lib/systemd/system/$unit.service"
    for line in "User=$unit" "StateDirectory=$unit" "NoNewPrivileges=yes" "ProtectSystem=strict" \
                "Wants=network-online.target"; do
        grep -qxF -- "$line" "$file" || fail "$unit.service lacks '$line'"
    done
    exposure="$(systemd-analyze security --offline=yes "$file" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure for $unit.service"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "$unit.service is exposed $exposure (above 2.0)"
    echo "$unit.service: exposure $exposure"
done
daemon_unit="$work/kestrel/root/usr/lib/systemd/system/kestrel.service"
for line in "Type=notify" "ExecStart=/usr/sbin/kestrel --foreground --config /etc/kestrel/kestrel.ini" \
            "ExecStartPre=/usr/sbin/kestrel --check-config --config /etc/kestrel/kestrel.ini" \
            "ExecReload=/usr/sbin/kestrel --check-config --config /etc/kestrel/kestrel.ini" \
            "LogsDirectory=kestrel" "TasksMax=256" "LimitNOFILE=65536"; do
    grep -qxF -- "$line" "$daemon_unit" || fail "kestrel.service lacks '$line'"
done
bridge_unit="$work/kestrel-pricedb/root/usr/lib/systemd/system/kestrel-pricedb.service"
for line in "ExecReload=/usr/sbin/kestrel-pricedb --check-config /etc/kestrel/pricedb.conf" \
            "RestartPreventExitStatus=2" "StartLimitBurst=5"; do
    grep -qxF -- "$line" "$bridge_unit" || fail "kestrel-pricedb.service lacks '$line'"
done
grep -qxF "After=network-online.target kestrel.service" "$work/kestrel-pricedb/root/usr/lib/systemd/system/kestrel-pricedb.service" \
    || fail "kestrel-pricedb.service is not ordered after kestrel.service"
# systemd-analyze verify wants the units' programs where the units say: copies
# of the units name the extracted programs.
mkdir -p "$work/units"
for unit in kestrel kestrel-pricedb; do
    sed -e "s|/usr/sbin/kestrel-pricedb|$work/kestrel-pricedb/root/usr/sbin/kestrel-pricedb|" \
        -e "s|/usr/sbin/kestrel |$work/kestrel/root/usr/sbin/kestrel |" \
        "$work/$unit/root/usr/lib/systemd/system/$unit.service" >"$work/units/$unit.service"
done
# It reports some faults (an unknown key) with exit status 0: any word from it counts.
# Its check of the Documentation= pages reads the packages' own.
if out="$(MANPATH="$work/kestrel/root/usr/share/man:$work/kestrel-pricedb/root/usr/share/man" \
          systemd-analyze verify "$work/units/kestrel.service" "$work/units/kestrel-pricedb.service" 2>&1)" \
   && [ -z "$out" ]; then
    echo "systemd-analyze verify: clean"
else
    echo "$out" >&2
    fail "systemd-analyze verify reports the units"
fi
