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
  # the executable's allocator
  libjemalloc-dev
  # backups: our own tar writer over zlib; libarchive reads them back; bsdtar as a second reader
  zlib1g-dev libarchive-dev libarchive-tools
  postgresql postgresql-client
  pebble dnsmasq-base iproute2 util-linux gnutls-bin prometheus
  python3 python3-pytest python3-cryptography python3-asn1crypto python3-argon2 python3-josepy python3-acme curl nghttp2-client
  # drives the interactive commands over a pseudo-terminal in the black-box tests
  python3-pexpect
  # renders the setup interview's screens as a terminal shows them, in the black-box tests
  python3-pyte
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
  # the installer's reverse-proxy step runs against real web servers in a booted throw-away copy
  # of this machine (systemd-nspawn); pk12util opens the admin PKCS#12 files as NSS does
  nginx apache2 systemd-container libnss3-tools
  # pywinrm, which the WinRM bridge runs on (Debian's /usr/bin/python3 has it)
  python3-winrm
  # a real browser, driven headless, for the admin dashboard's black-box test
  chromium chromium-driver python3-selenium
)
# Installed for the tests only: these must never run or start at boot on this machine.
WEB_SERVER_UNITS=(nginx apache2)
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

# Debian starts and enables a service as it installs it, unless policy-rc.d refuses. The web
# servers are only started inside throw-away copies of the machine, so leave them disabled here
# (already disabled units are left as they are).
for unit in "${WEB_SERVER_UNITS[@]}"; do
  if [ -n "$(systemctl is-enabled "$unit" 2>/dev/null | grep -x enabled)" ]; then
    as_root systemctl disable --quiet "$unit" || true
  fi
  if [ -d /run/systemd/system ] && systemctl is-active --quiet "$unit" 2>/dev/null; then
    as_root systemctl stop "$unit" || true
  fi
done

# Test-only JavaScript tools (the independent post-quantum implementation used as an oracle).
# Reinstalled whenever its lock file changes.
oracle="$(cd "$(dirname "$0")/.." && pwd)/tests/oracle"
lock_sum=$(sha256sum "$oracle/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$oracle/node_modules/.lock-sum" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$oracle" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$oracle/node_modules/.lock-sum"
fi
