#!/usr/bin/env bash
# Installs the Debian packages that the named builds (CMake presets) need:
# `setup.sh default` only what the 64-bit build needs (the module, its tests
# and benchmarks, broker-host, the package tests), `setup.sh m32 tsan` what
# those two need; `setup.sh` (or `setup.sh all`) everything that
# scripts/test.sh builds, the win32 build's Boost source included, which it
# compiles Boost.Thread from. Safe to run again: it does nothing when
# everything is already there. BROKER_SETUP_PRINT=1 prints what the builds
# need (the packages, and whether the Boost source is) and changes nothing.
set -euo pipefail

all_presets=(default m32 asan tsan clang win32 fuzz)
presets=("$@")
if [ ${#presets[@]} -eq 0 ] || { [ ${#presets[@]} -eq 1 ] && [ "${presets[0]}" = all ]; }; then
    presets=("${all_presets[@]}")
fi

# What every build configures with: CMake, Ninja, the compiler, GoogleTest's
# source and the 64-bit Boost headers (the win32 build's too).
core=(cmake ninja-build g++ binutils googletest
    libboost-thread1.81-dev:amd64 libboost-date-time1.81-dev:amd64 libboost-system1.81-dev:amd64)
# broker-host, in the 64-bit builds that run its tests.
host=(libboost-json1.81-dev:amd64 libboost-program-options1.81-dev:amd64 libcairo2-dev
    libfontconfig-dev pkg-config)
packages=()
boost_source=no
for preset in "${presets[@]}"; do
    case $preset in
        default)
            # The benchmarks; the package tests make the Debian packages,
            # whose library dependencies dpkg-shlibdeps computes (it reads
            # the binaries' types with file).
            packages+=("${core[@]}" "${host[@]}" libbenchmark-dev dpkg-dev file)
            ;;
        asan | tsan)
            packages+=("${core[@]}" "${host[@]}")
            ;;
        clang)
            # clang-format-14: the clang build checks the sources' layout.
            packages+=("${core[@]}" "${host[@]}" clang-14 clang-format-14)
            ;;
        fuzz)
            packages+=("${core[@]}" clang-14 libclang-rt-14-dev)
            ;;
        m32)
            packages+=("${core[@]}" g++-multilib
                libboost-thread1.81-dev:i386 libboost-date-time1.81-dev:i386
                libboost-system1.81-dev:i386)
            ;;
        win32)
            # The mingw-w64 cross compiler (posix threads model), Wine to run
            # its tests, and what `apt-get source` needs to unpack.
            # The MSVC-ABI peers (tests/msvc_abi): clang's MSVC mode, its
            # linker, and the import library tool.
            packages+=("${core[@]}" g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386
                dpkg-dev xz-utils clang-tools-14 lld-14 llvm-14)
            boost_source=yes
            ;;
        *)
            echo "setup.sh: no build named '$preset'; usage: setup.sh [all | PRESET...] with PRESET" \
                "one of: ${all_presets[*]}" >&2
            exit 2
            ;;
    esac
done
# Each package once, in the order first named.
declare -A named=()
unique=()
for p in "${packages[@]}"; do
    if [ -z "${named[$p]:-}" ]; then
        named[$p]=1
        unique+=("$p")
    fi
done
packages=("${unique[@]}")

if [ "${BROKER_SETUP_PRINT:-}" = 1 ]; then
    echo "builds: ${presets[*]}"
    echo "packages: ${packages[*]}"
    echo "boost source: $boost_source"
    exit 0
fi

# Where the unpacked Boost source is kept, outside any build tree so that a
# fresh clone and every worktree find it; CMake reads the same default.
deps_dir=${BROKER_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/broker-deps}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
apt_lock=(-o DPkg::Lock::Timeout=600)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -q "${apt_lock[@]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${apt_lock[@]}" "${missing[@]}"
fi

# The rest is the win32 build's.
[ "$boost_source" = yes ] || exit 0

# The Boost sources of the installed Boost version, unpacked once.
boost_version=$(dpkg-query -W -f='${source:Version}' libboost1.81-dev:amd64)
boost_dir=$deps_dir/boost1.81-$boost_version
mkdir -p "$deps_dir"
exec 9>"$deps_dir/.setup.lock"
flock 9  # one fetch at a time; a second setup finds it done
# Boost.Thread for the module, Boost.Program_options for broker-host; kept
# beside each other, each added when missing (a build may be reading the
# ones already there).
boost_kept=(thread program_options)
boost_missing=()
for lib in "${boost_kept[@]}"; do
    [ -f "$boost_dir/.complete" ] && [ -d "$boost_dir/libs/$lib/src" ] || boost_missing+=("$lib")
done
if [ ${#boost_missing[@]} -gt 0 ]; then
    # Source packages come from the same suites as the binary ones: add a
    # deb-src twin of every deb entry, once.
    if ! apt-get indextargets --format '$(IDENTIFIER)' | grep -qx Sources; then
        echo "setup: adding source entries for the configured suites"
        src_list=/etc/apt/sources.list.d/broker-deb-src.sources
        tmp=$(mktemp)
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk '/^Types:/ { if ($0 ~ /(^| )deb( |$)/) { print "Types: deb-src"; keep = 1 } else keep = 0; next }
                 /^[[:space:]]*$/ { if (keep) print ""; keep = 0; next }
                 keep' "$f" >>"$tmp"
            echo >>"$tmp"
        done
        if [ -f /etc/apt/sources.list ]; then
            sed -n 's/^[[:space:]]*deb[[:space:]]\+\(.*\)$/deb-src \1/p' /etc/apt/sources.list \
                | awk 'NF' >"$tmp.list"
            [ -s "$tmp.list" ] && as_root cp "$tmp.list" /etc/apt/sources.list.d/broker-deb-src.list
            rm -f "$tmp.list"
        fi
        [ -s "$tmp" ] && as_root cp "$tmp" "$src_list"
        rm -f "$tmp"
        as_root apt-get update -q "${apt_lock[@]}"
    fi
    echo "setup: fetching the boost1.81 $boost_version source into $deps_dir"
    work=$(mktemp -d "$deps_dir/fetch.XXXXXX")
    chmod 755 "$work"  # apt downloads as its own user
    if ! (cd "$work" && apt-get source -q "boost1.81=$boost_version" >/dev/null); then
        # The source entry may be there without its index: fetch it, once more.
        as_root apt-get update -q "${apt_lock[@]}"
        (cd "$work" && apt-get source -q "boost1.81=$boost_version" >/dev/null)
    fi
    src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'boost1.81-*' | head -n 1)
    [ -n "$src" ] && [ -d "$src/libs/thread/src/win32" ] || {
        echo "setup: the boost1.81 source did not unpack" >&2
        exit 1
    }
    # Only the kept libraries' sources are kept; the headers are those of
    # the installed -dev packages.
    mkdir -p "$boost_dir/libs"
    for lib in "${boost_missing[@]}"; do
        rm -rf "$boost_dir/libs/$lib"
        mv "$src/libs/$lib" "$boost_dir/libs/$lib"
    done
    cp "$src/LICENSE_1_0.txt" "$boost_dir/" 2>/dev/null || true
    rm -rf "$work"
    touch "$boost_dir/.complete"
fi
exec 9>&-
