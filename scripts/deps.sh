#!/usr/bin/env bash
# Installs, with Debian's apt-get, whatever the build and the tests need and a
# fresh Debian 12 machine lacks. Safe to run again: it installs only what is
# missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  python3 python3-dev pybind11-dev python3-numpy python3-pytest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The OPC UA tests run against node-opcua; it is installed from the lockfile
# by the test script of that counterpart when one is checked in.
if [ -f tests/ua_server/package-lock.json ]; then
  command -v npm >/dev/null || { echo "npm is required for the OPC UA counterpart" >&2; exit 1; }
  (cd tests/ua_server && npm ci --no-audit --no-fund --loglevel=error)
fi
