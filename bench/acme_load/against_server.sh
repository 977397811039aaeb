#!/usr/bin/env bash
# Runs acme_load against the real server: prepares STATE_DIR the way `make run` does, starts
# drelm-acme on it (auto-validation, no rate limit, on the cores of SERVER_CPUS), drives it with
# acme_load on DRIVER_CPUS, then prints the server's RSS before and after and, with a database,
# the CPU the PostgreSQL cluster spent during the run.
#
#     against_server.sh STATE_DIR DATABASE_URL|none PORT [acme_load options...]
#
# With a DATABASE_URL the database must hold db/schema.sql and the CA's row in ca_state;
# PG_DATA names the cluster's data directory, whose postmaster and its children are the processes
# counted. Environment: BUILD_DIR (default build/release), SERVER_CPUS (0-7), DRIVER_CPUS (8-14),
# KEEP=1 leaves the server running (its pid is printed).
set -euo pipefail
state=${1:?usage: against_server.sh STATE_DIR DATABASE_URL|none PORT [acme_load options...]}
database=${2:?}
port=${3:?}
shift 3
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/release}
server_cpus=${SERVER_CPUS:-0-7}
driver_cpus=${DRIVER_CPUS:-8-14}

# Clock ticks of user and system time of the cluster's processes.
cluster_ticks() {
    [ -n "${PG_DATA:-}" ] || { echo 0; return; }
    local main total=0 stat fields
    main=$(head -1 "$PG_DATA/postmaster.pid")
    for pid in $main $(pgrep -P "$main"); do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        read -r -a fields <<< "${stat##*) }"
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }

bash "$here/scripts/prepare_run_state.sh" "$state" > /dev/null
environment=(DRELM_ALLOW_AUTO_VALIDATE=L-BQRTVGLPUB-EMV-IYUI)
[ "$database" != none ] && environment+=(DRELM_DATABASE_URL="$database")
started=$(date +%s.%N)
env "${environment[@]}" taskset -c "$server_cpus" "$build/drelm-acme" --state-dir "$state" --port "$port" \
    --host 127.0.0.1 --external-url "https://localhost:$port" --auto-validate --no-rate-limit --log-level warn \
    > "$state/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
until curl -s --cacert "$state/ca/root.crt" "https://localhost:$port/directory" > /dev/null; do
    kill -0 $server 2>/dev/null || { echo "the server ended; see $state/server.log"; exit 1; }
    sleep 0.1
done
echo "server pid=$server start_s=$(echo "$(date +%s.%N) - $started" | bc) rss_kb=$(rss_kb $server)"
before=$(cluster_ticks)
status=0
taskset -c "$driver_cpus" "$build/bench/acme_load/acme_load" --url "https://localhost:$port/directory" \
    --ca-file "$state/ca/root.crt" --root "$state/ca/root.crt" --server-pid $server --domain load.test "$@" || status=$?
echo "after: rss_kb=$(rss_kb $server) postgres_cpu_ticks=$(( $(cluster_ticks) - before )) (per second: $(getconf CLK_TCK))"
if [ "${KEEP:-0}" = 1 ]; then trap - EXIT; echo "server left running: pid=$server"; fi
exit $status
