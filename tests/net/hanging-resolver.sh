#!/usr/bin/env bash
# BridgeStatusURL names its host, and the name server does not answer (its
# host up, its service hung): the watch says so within its deadline, as it
# says any other trouble, and kestrel stops at once when told to. In a network
# and mount namespace of the test's own: the name server is a socket on its
# loopback that takes the questions and answers none. Skipped (77) where no
# namespace can be made or python3 is missing.
#   hanging-resolver.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
. "$(dirname "$0")/netbed.sh"
NETBED_MOUNT=1 NETBED_NEEDS="python3 mount" netbed_enter "$0" "$@"
netbed_folder hanging-resolver
trap netbed_cleanup EXIT
fail() { netbed_fail "$@"; }

ip link set lo up
# Names are looked up in /etc/hosts, then asked of 127.0.0.1, which waits
# 5 s for each of two tries.
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' >"$work/resolv.conf"
printf 'hosts: files dns\n' >"$work/nsswitch.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
python3 -c 'import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 53)); time.sleep(3600)' \
    </dev/null >/dev/null 2>&1 &
netbed_pids+=($!)

netbed_kestrel "$build" 127.0.0.1 127.0.0.1 127.0.0.1 \
    "$(printf '[DBServer]\nBridgeStatusURL=http://bridge.shop.test:9103/status.json')"
ctl() { "$build/tools/kestrelctl" --port 4700 "$@"; }
said=""
for _ in $(seq 50); do
    said="$(ctl status 2>&1 || true)"
    case "$said" in *"no answer for the name bridge.shop.test within 1000 ms"*) break ;; esac
    sleep 0.1
done
case "$said" in
    *"no answer for the name bridge.shop.test within 1000 ms"*) ;;
    *) fail "the status did not say the name was not answered within 5 s: $said" ;;
esac
echo "the watch says the name was not answered, within its deadline"
started=$SECONDS
ctl quit >/dev/null 2>&1 || true
for _ in $(seq 50); do
    pgrep -f -- "--config $work/kestrel.ini" >/dev/null || break
    sleep 0.1
done
pgrep -f -- "--config $work/kestrel.ini" >/dev/null && fail "kestrel did not end within 5 s of quit"
echo "kestrel ended $((SECONDS - started)) s after quit"
