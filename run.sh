#!/usr/bin/env bash
# Installs what is missing, builds kestrel and starts it in run/ (its own
# working directory: kestrel.ini and pclog.txt live there), then says how to
# reach it. Set KESTREL_RUN_DIR to use another directory.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/ensure-deps.sh
kestrel_ensure_packages

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target kestrel >/dev/null

dir="${KESTREL_RUN_DIR:-$PWD/run}"
mkdir -p "$dir"
for pid in $(pgrep -x kestrel || true); do
    if [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$dir" ]; then
        echo "kestrel is already running in $dir (pid $pid)."
        exit 0
    fi
done

# Ports come from kestrel.ini; the defaults are 4700, 4701 and 9101.
port_of() {  # section key default
    local value
    value="$(awk -v s="[$1]" -v k="$2" '$0==s{f=1;next} /^\[/{f=0} f&&index($0,k"=")==1{print substr($0,length(k)+2);exit}' "$dir/kestrel.ini" 2>/dev/null || true)"
    echo $(( ${value:-$3} & 65535 ))
}
control=$(port_of ControlServer port 4700)
db=$(port_of DBServer port 4701)
devices=$(port_of ConnectManager port 9101)

(cd "$dir" && "$OLDPWD/build/kestrel")
for _ in $(seq 100); do
    grep -q "socketserver Connection_Manager (port" "$dir/pclog.txt" 2>/dev/null && break
    sleep 0.05
done
if ! grep -q "socketserver Connection_Manager (port" "$dir/pclog.txt" 2>/dev/null; then
    echo "kestrel did not come up; see $dir/pclog.txt and the messages above." >&2
    exit 1
fi

cat <<TXT
kestrel is running in $dir
  devices connect to   port $devices
  the price database   port $db
  operator console     telnet localhost $control   (commands: version, help, close, quit)
  log                  $dir/pclog.txt
  settings             $dir/kestrel.ini (written back when kestrel quits)
To stop it: telnet localhost $control, then type quit.
TXT
