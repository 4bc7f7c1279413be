#!/usr/bin/env bash
# The layer check of scripts/check_includes.sh against a small tree of one
# header per room: for every two rooms, an include from the lower into the
# higher one must fail the check (naming the file), and the same include the
# other way must pass. CTest runs it as include_graph_layers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# "<folder in the tree> <include path of its header>", from the bottom up.
rooms=(
    "src/platform platform/room.h"
    "src/kivo_msg kivo_msg/room.h"
    "src/framework/core/broker/pool framework/core/broker/pool/room.h"
    "src/framework/core/broker/core framework/core/broker/core/room.h"
    "src/framework/core/broker/interfaces framework/core/broker/interfaces/room.h"
    "src/framework/core/broker/entry framework/core/broker/entry/room.h"
    "src/refhost refhost/room.h"
    "tools/broker_host broker_host/room.h"
)

reset_tree() {
    rm -rf "$scratch/tree"
    local entry folder
    for entry in "${rooms[@]}"; do
        read -r folder _ <<<"$entry"
        mkdir -p "$scratch/tree/$folder"
        printf '#include "broker/ids.h"\n' >"$scratch/tree/$folder/room.h"
    done
}

failures=0
reset_tree
if ! bash "$here/check_includes.sh" "$scratch/tree" >/dev/null 2>&1; then
    echo "include_graph_layers: the tree without a planted include fails the check" >&2
    failures=$((failures + 1))
fi

count=${#rooms[@]}
for ((low = 0; low < count; ++low)); do
    for ((high = low + 1; high < count; ++high)); do
        read -r low_folder low_header <<<"${rooms[$low]}"
        read -r high_folder high_header <<<"${rooms[$high]}"

        reset_tree
        printf '#include "%s"\n' "$high_header" >>"$scratch/tree/$low_folder/room.h"
        if output=$(bash "$here/check_includes.sh" "$scratch/tree" 2>&1); then
            echo "include_graph_layers: $low_folder including $high_header passes" >&2
            failures=$((failures + 1))
        elif ! grep -q "$low_folder/room.h:2:" <<<"$output"; then
            echo "include_graph_layers: $low_folder including $high_header fails without naming the line: $output" >&2
            failures=$((failures + 1))
        fi

        reset_tree
        printf '#include "%s"\n' "$low_header" >>"$scratch/tree/$high_folder/room.h"
        if ! output=$(bash "$here/check_includes.sh" "$scratch/tree" 2>&1); then
            echo "include_graph_layers: $high_folder including $low_header fails: $output" >&2
            failures=$((failures + 1))
        fi
    done
done

if [ "$failures" -ne 0 ]; then
    echo "include_graph_layers: $failures wrong answers" >&2
    exit 1
fi
echo "include_graph_layers: every pair of rooms checked both ways"
