#!/usr/bin/env bash
# From a fresh Debian 12 machine (as root): installs the toolchain, builds the dependencies and
# both build trees, then plays a generated sample through hostsim. Safe to run again: every step
# skips what is already there. --no-demo stops after the builds (the test script uses that).
set -euo pipefail
cd "$(dirname "$0")/.."
demo=1
[ "${1:-}" = "--no-demo" ] && demo=0

packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
          gcc-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
          g++ cmake make pkg-config nasm meson ninja-build python3 googletest nlohmann-json3-dev ffmpeg
          wine wine64 wine32:i386 fonts-wine xvfb xauth openssl debian-archive-keyring
          xz-utils bzip2 ca-certificates qemu-user-static patch)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}" >&2
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
for triplet in i686-w64-mingw32 x86_64-w64-mingw32; do
    echo "== dependencies for $triplet" >&2
    bash deps/build.sh "$triplet" >/dev/null
done

# build: the product (32-bit quenvo.dll and hostsim.exe); build-x64: the same sources for 64-bit
# Wine, where the tests run (see the README).
configure_and_build() {
    local dir=$1 triplet=$2
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$triplet.cmake" >/dev/null
    fi
    cmake --build "$dir" -j "$jobs"
}
configure_and_build build i686-w64-mingw32
configure_and_build build-x64 x86_64-w64-mingw32

[ $demo = 1 ] || exit 0

# The demo: five seconds of a generated chord as FLAC, played through hostsim into a WAV.
mkdir -p build/demo
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=5" -f lavfi \
    -i "sine=frequency=660:duration=5" -filter_complex amerge=inputs=2 build/demo/sample.flac
tree=build
bash tools/run-windows.sh --probe || tree=build-x64
# Wine's own services start with the first program and would keep our output open: start them
# with nothing attached first.
bash tools/run-windows.sh wineboot >/dev/null 2>&1 || true
echo "== playing build/demo/sample.flac through $tree/hostsim.exe" >&2
bash tools/run-windows.sh "$tree/hostsim.exe" play build/demo/sample.flac --wav build/demo/sample.wav
echo "== wrote build/demo/sample.wav" >&2
