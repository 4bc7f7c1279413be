#!/usr/bin/env bash
# Sets up the machine, builds the 64-bit build and plays the quickstart
# scenario with broker-host: it loads the module, drives it through the host
# services table and shows every call that crossed the host. Arguments go to
# broker-host (for example --svg timeline.svg); with none it plays
# examples/quickstart.json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target broker-host broker
case " $* " in *.json\ *) ;; *) set -- "$@" examples/quickstart.json ;; esac
exec ./build/default/tools/broker_host/broker-host "$@"
