#!/usr/bin/env bash
# Prepares a state directory for `make run`: a P-256 root CA, an issuing CA under it and a TLS
# certificate from the issuing CA for this machine's local names, all made with the openssl CLI,
# and a domain policy that allows localhost and names under .test. What already exists is kept,
# so certificates issued by an earlier run still chain to the same root.
set -euo pipefail
# A second argument adds subjectAltName entries to the TLS certificate ("DNS:ca.test,IP:10.0.0.1").
state=${1:?usage: prepare_run_state.sh STATE_DIR [EXTRA_NAMES]}
extra_names=${2:-}
mkdir -p "$state/ca" "$state/tls"
chmod 0700 "$state" "$state/ca" "$state/tls"
umask 077
host=$(hostname 2>/dev/null || true)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; chmod 0600 "$1"; }

if [ ! -s "$state/ca/root.crt" ] || [ ! -s "$state/ca/root.key" ]; then
  new_key "$state/ca/root.key"
  openssl req -x509 -new -key "$state/ca/root.key" -sha256 -days 3650 -subj "/CN=drelm-acme local root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out "$state/ca/root.crt"
  rm -f "$state/ca/issuing.crt" "$state/tls/server-chain.crt"
fi

if [ ! -s "$state/ca/issuing.crt" ] || [ ! -s "$state/ca/issuing.key" ]; then
  new_key "$state/ca/issuing.key"
  openssl req -new -key "$state/ca/issuing.key" -subj "/CN=drelm-acme local issuing CA" -out "$work/issuing.csr"
  cat > "$work/issuing.ext" <<'EXT'
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
  openssl x509 -req -in "$work/issuing.csr" -CA "$state/ca/root.crt" -CAkey "$state/ca/root.key" -sha256 \
    -days 1825 -set_serial "0x$(openssl rand -hex 16)" -extfile "$work/issuing.ext" -out "$state/ca/issuing.crt" 2>/dev/null
  rm -f "$state/tls/server-chain.crt"
fi

if [ ! -s "$state/tls/server-chain.crt" ] || [ ! -s "$state/tls/server.key" ]; then
  new_key "$state/tls/server.key"
  openssl req -new -key "$state/tls/server.key" -subj "/CN=localhost" -out "$work/server.csr"
  names="DNS:localhost,IP:127.0.0.1,IP:::1"
  if [ -n "$host" ] && [ "$host" != localhost ]; then names="$names,DNS:$host"; fi
  if [ -n "$extra_names" ]; then names="$names,$extra_names"; fi
  cat > "$work/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=$names
EXT
  openssl x509 -req -in "$work/server.csr" -CA "$state/ca/issuing.crt" -CAkey "$state/ca/issuing.key" -sha256 \
    -days 397 -set_serial "0x$(openssl rand -hex 16)" -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null
  cat "$work/server.crt" "$state/ca/issuing.crt" > "$state/tls/server-chain.crt"
fi

# The CA's settings file, where issuance keeps its serial counter across restarts.
[ -e "$state/ca/config.json" ] || printf '{"serial_counter":1}\n' > "$state/ca/config.json"

if [ ! -e "$state/domain-policy.toml" ]; then
  cat > "$state/domain-policy.toml" <<'POLICY'
# Names this server issues certificates for. Any other name is refused until it is listed here.
# "**.test" covers every name under .test; "*.example.org" would cover one label over it.
[allowed]
localhost
**.test

[denied]
POLICY
  chmod 0644 "$state/domain-policy.toml"
fi
chmod 0600 "$state/ca/root.key" "$state/ca/issuing.key" "$state/tls/server.key"
chmod 0644 "$state/ca/root.crt" "$state/ca/issuing.crt" "$state/tls/server-chain.crt"
