#!/usr/bin/env bash
# Brief runs of the load driver that need port 80 and a name server of their own, so run in a
# fresh network namespace (tests/netns/run_in_netns.sh): pebble-challtestsrv answers every A
# query with 127.0.0.1, and
#   1. the driver's in-process server validates HTTP-01 for real against the driver's port 80;
#   2. a second driver process runs that server alone (--serve-only) and the driver reaches it
#      by --url, again with real HTTP-01, the server's CPU read from its /proc entry.
#   3. the answerer listens on another port: the failed validation makes every order an error.
# In 1 and 2 every order must complete with a verified chain. Usage: netns_runs.sh PATH-TO-acme_load
set -euo pipefail
driver=$1
[ "${DRELM_NETNS:-}" = 1 ] || { echo "netns_runs.sh: run under tests/netns/run_in_netns.sh" >&2; exit 2; }
scratch=$(mktemp -d /tmp/acme_load_netns.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 127.0.0.1:8053 -http01 "" -https01 "" \
  -tlsalpn01 "" -management 127.0.0.1:8055 >"$scratch/challtestsrv.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1:8055) 2>/dev/null && break; sleep 0.1; done

echo "== in-process server, real HTTP-01"
"$driver" --challenge http-01 --dns-server 127.0.0.1:8053 --issuing-ca --clients 8 --orders 64

echo "== --serve-only, reached by --url, real HTTP-01"
"$driver" --serve-only --challenge http-01 --dns-server 127.0.0.1:8053 --issuing-ca >"$scratch/serve.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "acme_load serving:" "$scratch/serve.out" && break; sleep 0.1; done
line=$(grep "acme_load serving:" "$scratch/serve.out") || { cat "$scratch/serve.out" >&2; exit 1; }
field() { sed -E "s/.* $1=([^ ]+).*/\\1/" <<<"$line"; }
"$driver" --url "$(field url)" --ca-file "$(field ca_file)" --root "$(field root)" --server-pid "$(field pid)" \
  --challenge http-01 --clients 8 --orders 64

echo "== the answerer on another port: the validation fails and each order counts as an error"
if out=$("$driver" --challenge http-01 --dns-server 127.0.0.1:8053 --http01-port 8080 --clients 2 --orders 4); then
  echo "$out"; echo "netns_runs.sh: orders passed without their challenge being answered" >&2; exit 1
fi
echo "$out"
grep -q "^completed=0 errors=4 " <<<"$out" && grep -q "^error: poll (challenge invalid)" <<<"$out"
