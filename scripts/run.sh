#!/usr/bin/env bash
# Sets up what the 64-bit build needs, builds the module and broker-host, and
# plays a scenario: broker-host loads the module, drives it through the host
# services table and shows every call that crossed the host. Every argument
# goes to broker-host (for example --svg timeline.svg); without a scenario
# among them it plays examples/quickstart.json. The setup and the build
# write to standard error, so that standard output holds broker-host's
# report alone.
#
# A scenario is an argument that is neither an option nor the value of one
# (--json, --svg, --png, --module and --trace take a value; after "--" every
# argument is one). BROKER_RUN_PRINT=1 prints the folder it runs in and the
# command, one [argument] at a time, instead of setting up, building and
# running it.
#
# broker-host runs in the folder run.sh was started from, so that relative
# paths among the arguments (a scenario, --svg t.svg) are the user's.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

scenario=0
value=0   # the next argument is an option's value
rest=0    # after "--"
for arg in "$@"; do
    if [ "$rest" -eq 1 ]; then
        scenario=1
    elif [ "$value" -eq 1 ]; then
        value=0
    else
        case $arg in
            --) rest=1 ;;
            --json | --svg | --png | --module | --trace) value=1 ;;
            -*) ;;
            *) scenario=1 ;;
        esac
    fi
done
# An option left without its value gets none from here: broker-host says so.
# The quickstart is named from where the user stands, as broker-host's
# report shows it (examples/quickstart.json from the repository's top).
if [ "$scenario" -eq 0 ] && [ "$value" -eq 0 ]; then
    set -- "$(realpath --relative-to=. "$repo/examples/quickstart.json")" "$@"
fi

program=$repo/build/default/tools/broker_host/broker-host
if [ "${BROKER_RUN_PRINT:-}" = 1 ]; then
    printf '%s: ' "$PWD"
    printf '[%s]' "$program" "$@"
    printf '\n'
    exit 0
fi
(
    bash "$repo/scripts/setup.sh" default
    cd "$repo"  # the presets are read from the current folder
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" --target broker-host broker greeter_module
) >&2
exec "$program" "$@"
