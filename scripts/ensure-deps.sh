# Installs the Debian packages kestrel's build, tests and tools need, if any is missing.
# Sourced by run.sh and test.sh; quick when everything is there.
kestrel_ensure_packages() {
    local wanted=(cmake make g++ pkg-config libwxgtk3.2-dev googletest libgtest-dev libgmock-dev
                  inetutils-telnet clang libclang-rt-14-dev libsqlite3-dev libsystemd-dev libpq-dev libmariadb-dev libcsv-dev
                  prometheus-cpp-dev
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
