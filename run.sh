#!/usr/bin/env bash
# Installs what is missing, builds kestrel and starts it in run/ (its own
# working directory: kestrel.ini and pclog.txt live there), with the demo
# price database beside it, then says how to reach them.
#   ./run.sh                 start (KESTREL_RUN_DIR picks another directory)
#   ./run.sh --no-pricedb    start kestrel alone
#   ./run.sh stop            quit kestrel through its console, stop the demo database
#   --ports BASE             (with either) five consecutive ports from BASE: the
#                            console, the price database, the devices, the status
#                            page, the demo price database's state
set -euo pipefail
cd "$(dirname "$0")"
top="$PWD"
dir="${KESTREL_RUN_DIR:-$top/run}"
mode=start
base=""
while [ $# -gt 0 ]; do
    case "$1" in
        stop|--no-pricedb) mode="$1"; shift ;;
        --ports) base="${2:-}"; shift 2 || { echo "--ports needs a first port" >&2; exit 2; } ;;
        --ports=*) base="${1#--ports=}"; shift ;;
        -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done
case "$base" in
    "") ;;
    *[!0-9]*) echo "--ports needs a number, 1024 to 65531" >&2; exit 2 ;;
    *) if [ "$base" -lt 1024 ] || [ "$base" -gt 65531 ]; then echo "--ports needs a number, 1024 to 65531" >&2; exit 2; fi ;;
esac

running_in() {  # program: its pid if it runs with $dir as working directory
    local pid
    for pid in $(pgrep -x "$1" || true); do
        if [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$dir" ]; then
            echo "$pid"
            return
        fi
    done
}

mkdir -p "$dir"
# A first run keeps the console to this machine, serves the status page and
# metrics on it and reads the demo price database's state (its metrics port,
# 9103); kestrel adds the other settings at its quit.
[ -e "$dir/kestrel.ini" ] ||
    printf '[ControlServer]\nallow=127.0.0.1\n[DBServer]\nBridgeStatusURL=http://127.0.0.1:9103/status.json\n[Metrics]\nport=9102\n' \
        >"$dir/kestrel.ini"
set_key() {  # section key value: in kestrel.ini, replaced or added
    local file="$dir/kestrel.ini" new
    new="$(awk -v s="[$1]" -v k="$2" -v v="$3" '
        $0==s {print; if (!done) {print k"="v; done=1}; f=1; next}
        /^\[/ {f=0}
        f && index($0,k"=")==1 {next}
        {print}
        END {if (!done) {print s; print k"="v}}' "$file")"
    printf '%s\n' "$new" >"$file"
}
if [ -n "$base" ] && [ "$mode" != stop ]; then
    set_key ControlServer port "$base"
    set_key DBServer port $((base + 1))
    set_key ConnectManager port $((base + 2))
    set_key Metrics port $((base + 3))
    set_key DBServer BridgeStatusURL "http://127.0.0.1:$((base + 4))/status.json"
fi
# Ports come from kestrel.ini; the defaults are 4700, 4701 and 9101.
port_of() {  # section key default
    local value
    value="$(awk -v s="[$1]" -v k="$2" '$0==s{f=1;next} /^\[/{f=0} f&&index($0,k"=")==1{print substr($0,length(k)+2);exit}' "$dir/kestrel.ini" 2>/dev/null || true)"
    echo $(( ${value:-$3} & 65535 ))
}
control=$(port_of ControlServer port 4700)
db=$(port_of DBServer port 4701)
devices=$(port_of ConnectManager port 9101)
metrics=$(port_of Metrics port 0)
# The demo price database's metrics and state: the port BridgeStatusURL names (none: 9103).
bridge_url="$(awk '$0=="[DBServer]"{f=1;next} /^\[/{f=0} f&&index($0,"BridgeStatusURL=")==1{print substr($0,17);exit}' "$dir/kestrel.ini")"
bridge_metrics="$(sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' <<<"$bridge_url")"
bridge_metrics="${bridge_metrics:-9103}"
if [ -n "$base" ]; then
    control=$base db=$((base + 1)) devices=$((base + 2)) metrics=$((base + 3)) bridge_metrics=$((base + 4))
fi

if [ "$mode" = stop ]; then
    db_pid="$(running_in kestrel-pricedb)"
    [ -n "$db_pid" ] && kill "$db_pid" && echo "demo price database stopped"
    pid="$(running_in kestrel)"
    if [ -z "$pid" ]; then
        echo "kestrel is not running in $dir"
        exit 0
    fi
    status=0
    "$top/build/tools/kestrelctl" --port "$control" --timeout 5 quit >/dev/null || status=$?
    case "$status" in
        0) for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done ;;
        3) echo "kestrel's console cannot be had (busy with an operator, or not answering); kestrel still runs (pid $pid)." >&2; exit 1 ;;
        *) echo "kestrel's console did not take the quit; kestrel still runs (pid $pid)." >&2; exit 1 ;;
    esac
    if kill -0 "$pid" 2>/dev/null; then
        echo "kestrel was asked to quit but still runs (pid $pid)." >&2
        exit 1
    fi
    echo "kestrel quit; its last log line: $(tail -n 1 "$dir/pclog.txt")"
    exit 0
fi

. scripts/ensure-deps.sh
kestrel_ensure_packages
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target kestrel kestrel-device kestrel-pricedb kestrelctl >/dev/null

ready="socketserver Connection_Manager (port"
if [ -n "$(running_in kestrel)" ]; then
    echo "kestrel is already running in $dir (pid $(running_in kestrel))."
else
    before="$(grep -c "$ready" "$dir/pclog.txt" 2>/dev/null || true)"
    # kestrel keeps its standard output and error after it detaches: a file, so that no pipe stays open.
    (cd "$dir" && "$top/build/kestrel" >>"$dir/kestrel.out" 2>&1)
    for _ in $(seq 100); do
        [ "$(grep -c "$ready" "$dir/pclog.txt" 2>/dev/null || true)" -gt "${before:-0}" ] && break
        sleep 0.05
    done
    if [ "$(grep -c "$ready" "$dir/pclog.txt" 2>/dev/null || true)" -le "${before:-0}" ]; then
        tail -n 20 "$dir/kestrel.out" >&2
        echo "kestrel did not come up; see $dir/pclog.txt and the messages above." >&2
        exit 1
    fi
fi

pricedb=""
if [ "$mode" != "--no-pricedb" ]; then
    if [ -z "$(running_in kestrel-pricedb)" ]; then
        # Only the program goes to the background, so that nothing keeps this script's output open.
        (cd "$dir" && { nohup "$top/build/tools/kestrel-pricedb" --port "$db" --database "sqlite:$dir/prices.db" --demo \
            --metrics-port "$bridge_metrics" \
            </dev/null >>"$dir/pricedb.log" 2>&1 & })
        for _ in $(seq 100); do
            grep -q "connected to kestrel" "$dir/pricedb.log" 2>/dev/null && break
            sleep 0.05
        done
    fi
    pricedb="  demo price database  connected; lookups are logged in $dir/pricedb.log
                       its state: http://127.0.0.1:$bridge_metrics/status.json (kestrelctl status shows it)"
fi

status_page=""
if [ "$metrics" != 0 ]; then
    status_page="  status page          http://127.0.0.1:$metrics/   (metrics: /metrics)
"
fi
cat <<TXT
kestrel is running in $dir
  devices connect to   port $devices
  the price database   port $db
$pricedb
  operator console     telnet localhost $control   (help lists the commands)
                       or: build/tools/kestrelctl --port $control status
${status_page}  log                  $dir/pclog.txt
  settings             $dir/kestrel.ini (written back when kestrel quits)

Scan a sample code on a simulated device and see its price:
  build/tools/kestrel-device --port $devices 4006381333931

To stop everything: ./run.sh${base:+ --ports $base} stop   (or: build/tools/kestrelctl --port $control quit)
TXT
