# Installs the Debian packages kestrel's build, tests and tools need, if any is missing.
# Sourced by run.sh and test.sh; quick when everything is there.
kestrel_ensure_packages() {
    local wanted=(cmake make g++ pkg-config libwxgtk3.2-dev googletest libgtest-dev libgmock-dev
                  inetutils-telnet clang libclang-rt-14-dev libsqlite3-dev libsystemd-dev libpq-dev libmariadb-dev libcsv-dev
                  prometheus-cpp-dev nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev
                  dpkg-dev file scdoc)
    local missing=()
    local package
    for package in "${wanted[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# promtool, which checks and tests the alerting rules, and the prometheus
# server, which the chain tests run as a store's and head office's Prometheus,
# come in Debian's prometheus package. Only the two programs are taken from it
# (into .tools/bin, on PATH from here on): installing the package would also
# set up and start a Prometheus server on this machine.
kestrel_ensure_promtool() {
    command -v promtool >/dev/null && command -v prometheus >/dev/null && return 0
    local tools
    tools="$(pwd)/.tools"
    if [ ! -x "$tools/bin/promtool" ] || [ ! -x "$tools/bin/prometheus" ]; then
        echo "Fetching promtool and prometheus from Debian's prometheus package"
        local work
        work="$(mktemp -d)"
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        (cd "$work" && { apt-get download prometheus >/dev/null 2>&1 ||
                         { $sudo apt-get update -qq && apt-get download prometheus >/dev/null; }; }) || {
            rm -rf "$work"
            echo "promtool could not be fetched; the alerting rules' checks and the chain's Prometheus tests are skipped" >&2
            return 0
        }
        dpkg-deb -x "$work"/prometheus_*.deb "$work/root"
        mkdir -p "$tools/bin"
        cp "$work/root/usr/bin/promtool" "$work/root/usr/bin/prometheus" "$tools/bin/"
        rm -rf "$work"
    fi
    export PATH="$tools/bin:$PATH"
}

# Alertmanager and amtool, which the chain's alert routing is checked and
# tested with, likewise from Debian's prometheus-alertmanager package (its
# program is prometheus-alertmanager there), never installed as a service;
# its templates into .tools/share.
kestrel_ensure_alertmanager() {
    command -v prometheus-alertmanager >/dev/null && command -v amtool >/dev/null && return 0
    local tools
    tools="$(pwd)/.tools"
    if [ ! -x "$tools/bin/prometheus-alertmanager" ] || [ ! -x "$tools/bin/amtool" ] ||
       [ ! -f "$tools/share/prometheus/alertmanager/default.tmpl" ]; then
        echo "Fetching alertmanager and amtool from Debian's prometheus-alertmanager package"
        local work
        work="$(mktemp -d)"
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        (cd "$work" && { apt-get download prometheus-alertmanager >/dev/null 2>&1 ||
                         { $sudo apt-get update -qq && apt-get download prometheus-alertmanager >/dev/null; }; }) || {
            rm -rf "$work"
            echo "alertmanager could not be fetched; the alert routing's checks and tests are skipped" >&2
            return 0
        }
        dpkg-deb -x "$work"/prometheus-alertmanager_*.deb "$work/root"
        mkdir -p "$tools/bin"
        cp "$work/root/usr/bin/prometheus-alertmanager" "$work/root/usr/bin/amtool" "$tools/bin/"
        # Debian's build reads its notification templates from
        # /usr/share/prometheus/alertmanager: the tests lay this copy over
        # /usr/share in a mount namespace of the test's own.
        mkdir -p "$tools/share"
        rm -rf "$tools/share/prometheus"
        cp -r "$work/root/usr/share/prometheus" "$tools/share/"
        rm -rf "$work"
    fi
    export PATH="$tools/bin:$PATH"
}
