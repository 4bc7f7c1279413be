#!/usr/bin/env bash
# Plants each fault of a list (scripts/mutants.txt unless another file is
# given) in a scratch copy of the tree, one at a time, builds the presets the
# entry names and runs the tests that should catch it; prints "caught" or
# "survived" for each entry and closes with "N caught, M survived".
#
# Usage: scripts/mutants.sh [list] [entry number ...]
#   MUTANTS_DIR   the scratch copy (default: $TMPDIR/broker-mutants-$USER);
#                 kept between runs, so that its builds are incremental
#   MUTANTS_JOBS  parallel jobs for builds and tests (default: 4)
#   MUTANT_TIMEOUT  per-test time-out in seconds (default: 300)
#
# The working tree is never changed: the tracked files (as they are on
# disk, uncommitted changes included) are copied into the scratch copy,
# which has its own build folders; each preset is configured once, and each
# entry rebuilds only what its fault changed. An entry whose text is not
# found once in its file, or whose fault does not build, is an error of the
# list: it is reported and counted as survived. A developer's tool, not part
# of the test command.
set -uo pipefail
shopt -u patsub_replacement 2>/dev/null || true

top=$(cd "$(dirname "$0")/.." && pwd)
list=${1:-$top/scripts/mutants.txt}
[ $# -gt 0 ] && shift
only=("$@")
scratch=${MUTANTS_DIR:-${TMPDIR:-/tmp}/broker-mutants-${USER:-$(id -un)}}
jobs=${MUTANTS_JOBS:-4}
timeout=${MUTANT_TIMEOUT:-300}

[ -f "$list" ] || { echo "mutants: no list $list" >&2; exit 2; }

# --- The list --------------------------------------------------------------
names=() files=() presets=() filters=() finds=() replaces=()
parse_list() {
    local line state=none name="" file="" preset="" filter="" find="" replace=""
    local n=0
    flush() {
        [ -z "$name" ] && return
        names+=("$name") files+=("$file") presets+=("$preset") filters+=("$filter")
        finds+=("$find") replaces+=("$replace")
        name="" file="" preset="" filter="" find="" replace=""
    }
    while IFS= read -r line || [ -n "$line" ]; do
        n=$((n + 1))
        case $state in
            find)
                if [ "$line" = replace ]; then state=replace; replace=""; first=1; continue; fi
                if [ "$first" = 1 ]; then find=$line; first=0; else find+=$'\n'$line; fi
                continue ;;
            replace)
                if [ "$line" = end ]; then state=none; continue; fi
                if [ "$first" = 1 ]; then replace=$line; first=0; else replace+=$'\n'$line; fi
                continue ;;
        esac
        case $line in
            '' | '#'*) ;;
            '== '*) flush; name=${line#== } ;;
            'file '*) file=${line#file } ;;
            'presets '*) preset=${line#presets } ;;
            'tests '*) filter=${line#tests } ;;
            tests) filter="" ;;
            find) state=find; find=""; first=1 ;;
            *) echo "mutants: $list:$n: not understood: $line" >&2; exit 2 ;;
        esac
    done < "$list"
    [ "$state" = none ] || { echo "mutants: $list: an entry's find/replace is not closed" >&2; exit 2; }
    flush
}
parse_list

# --- The scratch copy ------------------------------------------------------
# Copies every tracked file whose content differs, so that unchanged files
# keep their times and the builds stay incremental.
sync_tree() {
    mkdir -p "$scratch"
    local path
    while IFS= read -r -d '' path; do
        [ -f "$top/$path" ] || continue
        if ! cmp -s "$top/$path" "$scratch/$path"; then
            mkdir -p "$scratch/$(dirname "$path")"
            cp -p "$top/$path" "$scratch/$path"
            touch "$scratch/$path"
        fi
    done < <(git -C "$top" ls-files -z)
}

declare -A configured=()
build() {
    local preset=$1
    if [ -z "${configured[$preset]:-}" ]; then
        (cd "$scratch" && cmake --preset "$preset" >/dev/null) || return 1
        configured[$preset]=1
    fi
    (cd "$scratch" && cmake --build --preset "$preset" -j "$jobs" >/dev/null 2>&1)
}

run_tests() {
    local preset=$1 filter=$2 log=$3
    local args=(--preset "$preset" -j "$jobs" --timeout "$timeout")
    [ -n "$filter" ] && args+=(-R "$filter")
    (cd "$scratch" && ctest "${args[@]}") >"$log" 2>&1
}

# --- Each entry ------------------------------------------------------------
echo "mutants: scratch copy in $scratch"
sync_tree
logs=$scratch/mutant-logs
mkdir -p "$logs"
# Every preset the entries need is built before any fault is planted, so
# that a fault that does not build is told from a tree that does not.
needed=()
for i in "${!names[@]}"; do
    if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $((i + 1)) "* ]]; then continue; fi
    for preset in ${presets[$i]}; do
        [[ " ${needed[*]} " == *" $preset "* ]] || needed+=("$preset")
    done
done
for preset in "${needed[@]}"; do
    echo "mutants: building $preset"
    build "$preset" || { echo "mutants: the tree does not build in $preset" >&2; exit 2; }
done
caught=0 survived=0
for i in "${!names[@]}"; do
    number=$((i + 1))
    if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $number "* ]]; then continue; fi
    name=${names[$i]} file=${files[$i]} find=${finds[$i]} replace=${replaces[$i]}
    target=$scratch/$file
    label=$(printf '%2d %s' "$number" "$name")
    if [ ! -f "$target" ]; then
        echo "$label: survived (list error: no file $file)"
        survived=$((survived + 1))
        continue
    fi
    IFS= read -r -d '' original < "$target"
    rest=${original#*"$find"}
    if [ "$rest" = "$original" ]; then
        echo "$label: survived (list error: text not found in $file)"
        survived=$((survived + 1))
        continue
    fi
    if [ "${rest#*"$find"}" != "$rest" ]; then
        echo "$label: survived (list error: text found more than once in $file)"
        survived=$((survived + 1))
        continue
    fi
    mutated=${original/"$find"/"$replace"}
    printf '%s' "$mutated" > "$target"

    verdict=survived note=""
    for preset in ${presets[$i]}; do
        log=$logs/$number-$preset.log
        if ! build "$preset"; then
            note=" (list error: does not build in $preset)"
            break
        fi
        if ! run_tests "$preset" "${filters[$i]}" "$log"; then
            failed=$(grep -E '^\s+[0-9]+ - ' "$log" | sed -E 's/^\s+[0-9]+ - //; s/ \(.*//' |
                     head -3 | paste -sd, -)
            verdict=caught note=" by $preset: ${failed:-see $log}"
            break
        fi
    done
    # The original back, with a fresh time, so the next build redoes it.
    printf '%s' "$original" > "$target"
    echo "$label: $verdict$note"
    if [ "$verdict" = caught ]; then caught=$((caught + 1)); else survived=$((survived + 1)); fi
done
echo "$caught caught, $survived survived"
