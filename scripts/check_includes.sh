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
#    delivery, the task table) stay readable and testable alone.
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

[ "$status" -eq 0 ] && echo "include_graph: ${#production[@]} production files checked"
exit "$status"
