#!/usr/bin/env bash
# The main job: builds the release plug-ins and runs every example in
# examples/ through the korvane host module: the plug-ins against the bundled
# simulated servers and a local OPC UA server.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

export PYTHONPATH="$PWD/build/release/python"
export KORVANE_PLUGIN_PATH="$PWD/build/release/plugins"
shopt -s nullglob
examples=(examples/*.py)
if ((${#examples[@]} == 0)); then
  echo "no examples yet"
  exit 0
fi
for ex in "${examples[@]}"; do
  echo "== $ex"
  /usr/bin/python3 "$ex"
done
