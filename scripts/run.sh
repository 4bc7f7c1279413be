#!/usr/bin/env bash
# Sets up the machine, builds the 64-bit build and runs the demo host, which
# loads the module and drives it through the host services table.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target broker_demo broker
exec ./build/default/tools/demo/broker_demo "$@"
