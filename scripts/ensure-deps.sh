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

# Programs the tests run that come in Debian packages whose installation
# would also set up and start a service on this machine: only the files
# needed are taken from the package (into .tools: bin/ on PATH from here on,
# share/ for what a program reads), never the package installed.
#   kestrel_fetch_programs PACKAGE WHAT FILE... (paths inside the package)
kestrel_fetch_programs() {
    local package="$1" what="$2"
    shift 2
    local tools file missing=0
    tools="$(pwd)/.tools"
    for file in "$@"; do
        case "$file" in
            *bin/*) [ -e "$tools/bin/${file##*/}" ] || missing=1 ;;
            *) [ -e "$tools/share/${file#usr/share/}" ] || missing=1 ;;
        esac
    done
    if [ "$missing" = 1 ]; then
        echo "Fetching $what from Debian's $package package"
        local work sudo=""
        work="$(mktemp -d)"
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        (cd "$work" && { apt-get download "$package" >/dev/null 2>&1 ||
                         { $sudo apt-get update -qq && apt-get download "$package" >/dev/null; }; }) || {
            rm -rf "$work"
            echo "$package could not be fetched; the tests that need $what are skipped" >&2
            return 0
        }
        dpkg-deb -x "$work/${package}"_*.deb "$work/root"
        mkdir -p "$tools/bin" "$tools/share"
        for file in "$@"; do
            case "$file" in
                *bin/*) cp "$work/root/$file" "$tools/bin/" ;;
                *) rm -rf "$tools/share/${file#usr/share/}"
                   mkdir -p "$(dirname "$tools/share/${file#usr/share/}")"
                   cp -r "$work/root/$file" "$tools/share/${file#usr/share/}" ;;
            esac
        done
        rm -rf "$work"
    fi
    case ":$PATH:" in *":$tools/bin:"*) ;; *) export PATH="$tools/bin:$PATH" ;; esac
}

# promtool, which checks and tests the alerting rules, and the prometheus
# server, which the chain tests run as a store's and head office's
# Prometheus; Alertmanager and amtool, which the chain's alert routing is
# checked and tested with (Debian's build reads its notification templates
# from /usr/share/prometheus/alertmanager: the tests lay the copy in
# .tools/share over /usr/share in a mount namespace of their own);
# postgres-exporter, which watches the chain's replication.
kestrel_ensure_monitoring_tools() {
    kestrel_fetch_programs prometheus "promtool and prometheus" usr/bin/promtool usr/bin/prometheus
    kestrel_fetch_programs prometheus-alertmanager "alertmanager and amtool" usr/bin/prometheus-alertmanager \
                           usr/bin/amtool usr/share/prometheus/alertmanager
    kestrel_fetch_programs prometheus-postgres-exporter "postgres-exporter" usr/bin/prometheus-postgres-exporter
}
