#!/usr/bin/env bash
# Which arguments scripts/run.sh takes for the scenario, what it passes on to
# broker-host and in which folder it runs it, through its printing mode:
# from the repository's top and from a folder of the user's elsewhere, where
# relative paths are the user's.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
run=$repo/scripts/run.sh
program=$repo/build/default/tools/broker_host/broker-host
failures=0
check() {
    local expected=$1
    shift
    local got
    got=$(BROKER_RUN_PRINT=1 bash "$run" "$@")
    local prefix="$PWD: [$program]"
    if [ "${got#"$prefix"}" = "$got" ]; then
        echo "run.sh $* in $PWD: ran $got, expected it to run $program here" >&2
        failures=$((failures + 1))
    elif [ "${got#"$prefix"}" != "$expected" ]; then
        echo "run.sh $* in $PWD: passed ${got#"$prefix"}, expected $expected" >&2
        failures=$((failures + 1))
    fi
}
cd "$repo"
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

# From another folder: the user's relative paths pass as they are, to run
# there; the quickstart is named from there.
elsewhere=$(mktemp -d)
trap 'rm -rf "$elsewhere"' EXIT
mkdir "$elsewhere/in here"
cd "$elsewhere/in here"
q=$(realpath --relative-to=. "$repo/examples/quickstart.json")
check "[$q][--svg][t.svg]" --svg t.svg
check "[mine.json][--trace][out/t.json]" mine.json --trace out/t.json
cd "$repo/scripts"
check "[../examples/quickstart.json][-q]" -q
[ "$failures" -eq 0 ] && echo "run.sh arguments: ok"
exit "$failures"
