# A shop's network for a test, sourced by the scripts beside it: hosts in
# network namespaces of the test's own (the script itself, in a namespace made
# by unshare, is the store), links between them that can be cut without a FIN,
# delayed (vde2's wirefilter) or made lossy (nftables). Everything made is
# removed when the script ends, however it ends: netbed_cleanup runs at EXIT.
#   . netbed.sh; netbed_enter "$0" "$@"    (re-runs the script in a namespace of its own)

# Re-runs the calling script in a network namespace of its own, once; exits
# 77 (the suite's "skipped") where none can be made or a tool is missing.
# NETBED_MOUNT=1: in a mount namespace of its own too (its mounts private to it).
netbed_enter() {  # SCRIPT ARGS...: returns only inside the namespace
    local script="$1" tool
    shift
    [ "${NETBED_INSIDE:-}" = 1 ] && return 0
    for tool in unshare nsenter ip ${NETBED_NEEDS:-}; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
    local spaces=(--net)
    [ "${NETBED_MOUNT:-}" = 1 ] && spaces+=(--mount --propagation private)
    unshare "${spaces[@]}" true 2>/dev/null || { echo "SKIP: no namespace can be made here (unshare ${spaces[*]})"; exit 77; }
    NETBED_INSIDE=1 exec unshare "${spaces[@]}" "$script" "$@"
}

netbed_pids=()     # what runs for the bed: killed at the end
netbed_work=""     # a folder for the switches' sockets and pid files
netbed_kestrel_started=""
netbed_cleanup() {
    local pid
    if [ -n "$netbed_kestrel_started" ]; then pkill -f -- "--config $netbed_work/kestrel.ini" 2>/dev/null || true; fi
    for pid in "${netbed_pids[@]}" $(cat "$netbed_work"/*.pid 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

# Starts a host: a namespace of its own, kept by a sleeping process whose
# pid (what the other functions call HOST) goes to the variable VAR.
netbed_host() {  # VAR
    local pid
    unshare --net sleep 3600 </dev/null >/dev/null 2>&1 &
    pid=$!
    netbed_pids+=("$pid")
    for _ in $(seq 50); do [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.02; done
    nsenter -t "$pid" -n ip link set lo up
    printf -v "$1" '%s' "$pid"
}

# A cable: a veth pair from the store (STORE_IF, STORE_ADDR/24) to HOST (HOST_IF, its addresses).
netbed_cable() {  # HOST STORE_IF STORE_ADDR HOST_IF HOST_ADDR...
    local host="$1" store_if="$2" store_addr="$3" host_if="$4" address
    shift 4
    ip link add "$store_if" type veth peer name "$host_if" netns "$host"
    ip addr add "$store_addr/24" dev "$store_if"
    ip link set "$store_if" up
    for address in "$@"; do nsenter -t "$host" -n ip addr add "$address/24" dev "$host_if"; done
    nsenter -t "$host" -n ip link set "$host_if" up
}

# A slow link: a tap on a vde2 hub in the store and one in HOST, the hubs
# joined by a wirefilter with wirefilter's -d DELAY (MS or MS+JITTER).
netbed_slow_link() {  # HOST STORE_IF STORE_ADDR HOST_IF HOST_ADDR DELAY
    local host="$1" store_if="$2" store_addr="$3" host_if="$4" host_addr="$5" delay="$6"
    vde_switch --hub --tap "$store_if" --sock "$netbed_work/$store_if.sw" --daemon --pidfile "$netbed_work/$store_if-switch.pid"
    nsenter -t "$host" -n vde_switch --hub --tap "$host_if" --sock "$netbed_work/$host_if.sw" --daemon \
        --pidfile "$netbed_work/$host_if-switch.pid"
    for _ in $(seq 50); do
        ip link show "$store_if" >/dev/null 2>&1 && nsenter -t "$host" -n ip link show "$host_if" >/dev/null 2>&1 && break
        sleep 0.05
    done
    wirefilter -v "$netbed_work/$store_if.sw:$netbed_work/$host_if.sw" -d "$delay" --daemon \
        --pidfile "$netbed_work/$store_if-wirefilter.pid"
    ip addr add "$store_addr/24" dev "$store_if"
    ip link set "$store_if" up
    nsenter -t "$host" -n ip addr add "$host_addr/24" dev "$host_if"
    nsenter -t "$host" -n ip link set "$host_if" up
}

# HOST drops PERCENT % of its TCP packets each way (nftables, in its namespace).
netbed_lossy() {  # HOST PERCENT
    nsenter -t "$1" -n nft add table inet netbed
    nsenter -t "$1" -n nft add chain inet netbed out '{ type filter hook output priority 0; }'
    nsenter -t "$1" -n nft add chain inet netbed in '{ type filter hook input priority 0; }'
    nsenter -t "$1" -n nft add rule inet netbed out meta l4proto tcp numgen random mod 100 '<' "$2" counter drop
    nsenter -t "$1" -n nft add rule inet netbed in meta l4proto tcp numgen random mod 100 '<' "$2" counter drop
}
# How many packets HOST's loss has dropped.
netbed_dropped() {  # HOST
    nsenter -t "$1" -n nft list ruleset | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}'
}

# The cable of HOST pulled, or plugged in again: nothing is said to the peers.
netbed_cut() { nsenter -t "$1" -n ip link set "$2" down; }     # HOST HOST_IF
netbed_mend() { nsenter -t "$1" -n ip link set "$2" up; }      # HOST HOST_IF

# Runs a program on HOST in the background, kept for the end; its pid in $!.
netbed_run() {  # HOST PROGRAM ARGS...
    local host="$1"
    shift
    nsenter -t "$host" -n "$@" &
    netbed_pids+=($!)
}

# Waits up to SECONDS for TEXT in FILE; prints the seconds since SINCE (a
# value of $SECONDS; default: the call), or fails (status 1).
netbed_wait_for() {  # FILE TEXT SECONDS [SINCE]
    local start=$SECONDS since=${4:-$SECONDS}
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        [ $((SECONDS - start)) -ge "$3" ] && return 1
        sleep 0.1
    done
    echo $((SECONDS - since))
}

# The test's folder (under the suite's root), in $work and $netbed_work.
netbed_folder() {  # NAME
    work="$(mktemp -d "${KESTREL_TEST_ROOT:-${TMPDIR:-/tmp}}/$1.XXXXXX")"
    chmod 755 "$work"
    netbed_work="$work"
}

# Fails the test with the logs' ends.
netbed_fail() {
    echo "FAIL: $*" >&2
    tail -n 40 "$netbed_work/pclog.txt" "$netbed_work"/*.out >&2 2>/dev/null || true
    exit 1
}

# kestrel in the store, in the folder, on its default ports (the namespace is
# the test's own): the console, the database link and the devices on the
# addresses given, then the other lines of kestrel.ini; returns once it serves.
netbed_kestrel() {  # BUILD CONSOLE_ADDRESS DB_ADDRESS DEVICES_ADDRESS [MORE_LINES]
    printf '[ControlServer]\nport=4700\naddress=%s\n[DBServer]\nport=4701\naddress=%s\n[ConnectManager]\nport=9101\naddress=%s\n%s\n' \
        "$2" "$3" "$4" "${5:-}" >"$netbed_work/kestrel.ini"
    (cd "$netbed_work" && "$1/kestrel" --config "$netbed_work/kestrel.ini" >"$netbed_work/kestrel.out" 2>&1)
    netbed_kestrel_started=1
    netbed_wait_for "$netbed_work/pclog.txt" "socketserver Connection_Manager (port 9101)" 10 >/dev/null ||
        netbed_fail "kestrel did not start"
}
