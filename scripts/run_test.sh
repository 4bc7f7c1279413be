#!/usr/bin/env bash
# Which arguments scripts/run.sh takes for the scenario and what it passes
# on to broker-host, through its printing mode.
set -euo pipefail
run=$(dirname "$0")/run.sh
failures=0
check() {
    local expected=$1
    shift
    local got
    got=$(BROKER_RUN_PRINT=1 bash "$run" "$@")
    got=${got#\[./build/default/tools/broker_host/broker-host\]}
    if [ "$got" != "$expected" ]; then
        echo "run.sh $*: passed $got, expected $expected" >&2
        failures=$((failures + 1))
    fi
}
q=examples/quickstart.json
check "[$q]"
check "[$q][--json][r.json]" --json r.json
check "[$q][--json][r.json][--trace][t.json]" --json r.json --trace t.json
check "[--json][r.json][--trace][t.json][$q]" --json r.json --trace t.json "$q"
check "[examples/overwrite.json][-q]" examples/overwrite.json -q
check "[$q][--svg][s.svg][--png][p.png][--module][m.so][--quiet]" \
    --svg s.svg --png p.png --module m.so --quiet
check "[--json][r.json][--][odd name.json]" --json r.json -- "odd name.json"
check "[--][--strange.json]" -- --strange.json
check "[mine.scenario]" mine.scenario
check "[$q][--help]" --help
# An option without its value stays so: broker-host refuses it, rather
# than taking the quickstart for the file to write.
check "[--json]" --json
[ "$failures" -eq 0 ] && echo "run.sh arguments: ok"
exit "$failures"
