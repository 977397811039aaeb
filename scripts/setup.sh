#!/usr/bin/env bash
# Installs everything the project needs on Debian 12: the build tool chain, the libraries the
# code links against, and the tools the tests drive (PostgreSQL, openssl, the post-quantum oracle).
# Safe to run again: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git
  clang-14 libclang-rt-14-dev
  libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev libcli11-dev
  libargon2-dev libsqlite3-dev libpqxx-dev libpq-dev libidn2-dev libunistring-dev libicu-dev
  libboost-dev libc-ares-dev libcurl4-openssl-dev libnghttp2-dev
  postgresql postgresql-client
  pebble dnsmasq-base iproute2 util-linux gnutls-bin prometheus
  python3 python3-pytest python3-cryptography python3-asn1crypto python3-argon2 python3-josepy python3-acme curl nghttp2-client
  # drives the interactive commands over a pseudo-terminal in the black-box tests
  python3-pexpect
  # a reverse proxy in front of the tests' listener, for the forwarding-header tests
  nginx-light
  # real ACME clients, which the endpoint tests run against the handlers
  certbot lego uacme dehydrated acme-tiny
  # systemd-analyze, which checks the units the service installation writes
  systemd
  # a real EST client (its curl fetcher is in the extra plugins, its ECDSA in the standard ones)
  strongswan-pki libstrongswan-extra-plugins libstrongswan-standard-plugins
  # real SCEP clients, which the black-box tests run against the SCEP endpoints
  scep certmonger
  # a real browser, driven headless, for the admin dashboard's black-box test
  chromium chromium-driver python3-selenium
)
# Node.js runs only test tools; a machine that already has it (from any source) keeps its own.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "setup: installing packages needs root: run this as root or install sudo" >&2; exit 1
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  lists=/var/lib/apt/lists
  # Refresh the package lists when they are missing or older than a day.
  if [ -z "$(find "$lists" -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null | head -n 1)" ]; then
    as_root apt-get update
  fi
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; then
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# Test-only JavaScript tools (the independent post-quantum implementation used as an oracle).
# Reinstalled whenever its lock file changes.
oracle="$(cd "$(dirname "$0")/.." && pwd)/tests/oracle"
lock_sum=$(sha256sum "$oracle/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$oracle/node_modules/.lock-sum" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$oracle" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$oracle/node_modules/.lock-sum"
fi
