# A throw-away PostgreSQL 15 cluster for the benchmarks, on a free loopback
# port, run as nobody when the caller is root. Sourced; after
# pg_cluster_start DIR [server options...]: $port, $password (also
# PGPASSWORD), $server (its pid, stopped at the exit) and psql() as its
# administrator. pg_cluster_available says whether the server is installed;
# pg_cluster_stop and pg_cluster_restart stop it and start it again on its
# port with its data.
pg_bin=/usr/lib/postgresql/15/bin
pg_cluster_available() { [ -x "$pg_bin/initdb" ]; }
pg_cluster_start() {
    local dir="$1"
    shift
    local as=()
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody "$dir"
        as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    password="bench-$RANDOM$RANDOM"
    echo "$password" >"$dir/pwfile"
    chmod 644 "$dir/pwfile"
    "${as[@]}" "$pg_bin/initdb" -D "$dir/data" -U postgres --auth=scram-sha-256 --pwfile="$dir/pwfile" --no-sync \
        --no-instructions >"$dir/init.log"
    pg_dir="$dir"
    pg_as=("${as[@]}")
    pg_options=("$@")
    export PGPASSWORD="$password"
    pg_cluster_restart
}
pg_cluster_restart() {
    "${pg_as[@]}" "$pg_bin/postgres" -D "$pg_dir/data" -p "$port" -k "$pg_dir" -c listen_addresses=127.0.0.1 \
        -c max_connections=50 "${pg_options[@]}" >>"$pg_dir/server.log" 2>&1 &
    server=$!
    for _ in $(seq 100); do "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break; sleep 0.1; done
}
pg_cluster_stop() {
    kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
    server=""
}
psql() { command psql -q -h 127.0.0.1 -p "$port" -U postgres -v ON_ERROR_STOP=1 "$@"; }
