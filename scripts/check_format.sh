#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is laid out as .clang-format
# says, and fails (exit 1, naming each file that is not) otherwise. CTest runs
# it as source_format in the clang build; `clang-format-14 -i FILE` lays out
# a file.
# Usage: scripts/check_format.sh [source tree] [clang-format program]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
program=${2:-clang-format-14}
cd "$root"
files=()
while IFS= read -r -d '' file; do
    files+=("$file")
done < <(find src include tools tests bench fuzz examples -type f \
    \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 2>/dev/null | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "source_format: no sources under $PWD" >&2; exit 1; }
status=0
for file in "${files[@]}"; do
    if ! "$program" --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "source_format: $file is not laid out as .clang-format says" >&2
        status=1
    fi
done
exit $status
