#!/usr/bin/env bash
# Checks which way the #include lines of the tree run, and fails (exit 1,
# one line per offending include) when
#  - a production file of the module (under src/framework, src/kivo_msg or
#    src/platform, tests beside the code excepted) includes the reference
#    host (refhost/), the tests' support or any other file under tests/, the
#    benchmarks (bench/) or the fuzz targets (fuzz/), or climbs out of the
#    include roots with "../";
#  - a file of the broker core (core/) includes task_manager_imp.h without
#    defining a member of TaskManagerImp: the core's leaves (the registry,
#    delivery, the task table) stay readable and testable alone;
#  - a file of one room includes a header of a room above it. The rooms,
#    from the top: broker-host (tools/broker_host), the reference host
#    (refhost), the module's entry, interfaces, core and pool rooms
#    (src/framework/core/broker/*), the message library (kivo_msg, its
#    public headers included) and the platform. The module's public
#    headers (include/broker) belong to no room. Tests beside the code are
#    not held to the order.
# Usage: scripts/check_includes.sh [source tree]; CTest runs it as
# include_graph.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

status=0
fail() {
    echo "include_graph: $1" >&2
    status=1
}

# Production files: sources and headers of the module that are not tests.
production=()
while IFS= read -r -d '' file; do
    case "$file" in
        *_test.cpp | *_test.c) continue ;;
    esac
    production+=("$file")
done < <(find src/framework src/kivo_msg src/platform -type f \
    \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | sort -z)
[ ${#production[@]} -gt 0 ] || { echo "include_graph: no production files under $PWD" >&2; exit 1; }

forbidden='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]((refhost|tests|bench|fuzz)/|(\.\./))'
for file in "${production[@]}"; do
    while IFS= read -r hit; do
        fail "$file:$hit: a production file includes test, host or benchmark code"
    done < <(grep -nE "$forbidden" "$file" || true)
done

include_imp='^[[:space:]]*#[[:space:]]*include[[:space:]]*"framework/core/broker/core/task_manager_imp\.h"'
defines_member='^[A-Za-z_].*[[:space:]&*]TaskManagerImp::~?[A-Za-z_]+[[:space:]]*\('
for file in "${production[@]}"; do
    case "$file" in
        src/framework/core/broker/core/*) ;;
        *) continue ;;
    esac
    [ "$file" = src/framework/core/broker/core/task_manager_imp.h ] && continue
    grep -qE "$include_imp" "$file" || continue
    if ! grep -qE "$defines_member|^TaskManagerImp::" "$file"; then
        fail "$file includes task_manager_imp.h but defines no member of TaskManagerImp"
    fi
done

# The rooms from the bottom up: "<rank> <folder of its files> <include prefix>".
rooms=(
    "1 src/platform/ platform/"
    "2 src/kivo_msg/ kivo_msg/"
    "3 src/framework/core/broker/pool/ framework/core/broker/pool/"
    "4 src/framework/core/broker/core/ framework/core/broker/core/"
    "5 src/framework/core/broker/interfaces/ framework/core/broker/interfaces/"
    "6 src/framework/core/broker/entry/ framework/core/broker/entry/"
    "7 src/refhost/ refhost/"
    "8 tools/broker_host/ broker_host/"
)
# The room (rank and name) of a file path or an include path, by prefix;
# nothing for one outside every room.
room_of() {
    local path=$1 field=$2 entry rank folder prefix
    for entry in "${rooms[@]}"; do
        read -r rank folder prefix <<<"$entry"
        local key=$folder
        [ "$field" = include ] && key=$prefix
        case "$path" in
            "$key"*) echo "$rank ${folder%/}"; return ;;
        esac
    done
}

layered=()
while IFS= read -r -d '' file; do
    case "$file" in
        *_test.cpp | *_test.c) continue ;;
    esac
    layered+=("$file")
done < <(find src/platform src/kivo_msg src/framework src/refhost tools/broker_host -type f \
    \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 2>/dev/null | sort -z)

include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
for file in "${layered[@]}"; do
    read -r own_rank own_name <<<"$(room_of "$file" file)"
    [ -n "$own_rank" ] || continue
    while IFS=: read -r line text; do
        [[ $text =~ $include_line ]] || continue
        target=${BASH_REMATCH[1]}
        read -r rank name <<<"$(room_of "$target" include)"
        [ -n "$rank" ] || continue
        if [ "$rank" -gt "$own_rank" ]; then
            fail "$file:$line: $own_name includes $target of $name, a room above it"
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done

[ "$status" -eq 0 ] && echo "include_graph: ${#production[@]} production files checked"
exit "$status"
