#!/usr/bin/env bash
# Builds the static Windows libraries the plug-in links (FFmpeg and the codec
# libraries it is configured with) from the upstream tarballs of Debian source
# packages pinned in deps/sources.lock.
#
#   bash deps/build.sh TRIPLET                 build when needed; last stdout line is the prefix
#   bash deps/build.sh --print-prefix TRIPLET  print the prefix; exit 0 only when it is complete
#
# TRIPLET is i686-w64-mingw32 (the product) or x86_64-w64-mingw32 (the test build).
# Everything lands under ${QUENVO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quenvo-deps}.
set -euo pipefail

DepsDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LockFile=$DepsDir/sources.lock
CacheRoot=${QUENVO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quenvo-deps}
# Written last, so its presence means every library and .pc file is in place.
StampName=.quenvo-deps-complete
Packages=(zlib bzip2 xz-utils mbedtls fdk-aac codec2 opencore-amr game-music-emu dav1d ffmpeg)

Log() { printf '[deps] %s\n' "$*" >&2; }
Die() { printf '[deps] error: %s\n' "$*" >&2; exit 1; }

Usage() {
    echo "usage: bash deps/build.sh [--print-prefix] i686-w64-mingw32|x86_64-w64-mingw32" >&2
    exit 2
}

PrintOnly=0
if [ "${1:-}" = "--print-prefix" ]; then PrintOnly=1; shift; fi
[ $# -eq 1 ] || Usage
Triplet=$1
case "$Triplet" in
    i686-w64-mingw32) FfArch=x86; CpuName=i686; MesonCpuFamily=x86 ;;
    x86_64-w64-mingw32) FfArch=x86_64; CpuName=x86_64; MesonCpuFamily=x86_64 ;;
    *) Usage ;;
esac

# The prefix is keyed by the recipe, so editing the script, the lock file or a
# patch gives a fresh prefix instead of a silently stale one.
RecipeHash() {
    local files=(build.sh sources.lock) p
    while IFS= read -r p; do files+=("$p"); done < <(cd "$DepsDir" && find . -name '*.patch' -type f | LC_ALL=C sort)
    (cd "$DepsDir" && sha256sum "${files[@]}") | sha256sum | cut -c1-16
}

Prefix=$CacheRoot/$Triplet-$(RecipeHash)

if [ $PrintOnly = 1 ]; then
    echo "$Prefix"
    [ -f "$Prefix/$StampName" ]
    exit
fi

if [ -f "$Prefix/$StampName" ]; then
    Log "up to date: $Prefix"
    echo "$Prefix"
    exit 0
fi

mkdir -p "$CacheRoot"
# Two builds of one triplet must not interleave in one prefix.
exec 9>"$Prefix.lock"
flock 9
if [ -f "$Prefix/$StampName" ]; then
    echo "$Prefix"
    exit 0
fi

Jobs=$(nproc 2>/dev/null || echo 2)
DownloadDir=$CacheRoot/downloads
AptDir=$CacheRoot/apt
BuildRoot=$CacheRoot/build/$(basename "$Prefix")
LogDir=$CacheRoot/logs/$(basename "$Prefix")
mkdir -p "$DownloadDir" "$BuildRoot" "$LogDir" "$Prefix"

for tool in "$Triplet-gcc-posix" "$Triplet-g++-posix" "$Triplet-ar" "$Triplet-ranlib" "$Triplet-windres" cmake make nasm pkg-config flock meson ninja patch; do
    command -v "$tool" >/dev/null || Die "missing tool: $tool"
done

# ---------------------------------------------------------------- downloads

# Fields of a package in the lock file: debian-version orig-file sha256.
LockEntry() {
    awk -v n="$1" '$1 == n { print $2, $3, $4; found = 1 } END { exit !found }' "$LockFile" \
        || Die "$1 is missing from $LockFile"
}

# apt runs with a configuration of its own, so the machine's sources and lists
# stay untouched; only the mirror address is borrowed from them.
MachineMirror() {
    local uri
    uri=$( { awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' /etc/apt/sources.list.d/*.sources 2>/dev/null
             awk '$1 == "deb" || $1 == "deb-src" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; break } }' \
                 /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
           } | grep -v -e security -e '^$' | head -n 1) || true
    [ -n "$uri" ] || Die "no Debian mirror found in the machine's apt configuration"
    echo "${uri%/}"
}

AptOpts=()
AptSetUp() {
    [ ${#AptOpts[@]} -eq 0 ] || return 0
    mkdir -p "$AptDir/lists/partial" "$AptDir/cache/archives/partial"
    local mirror
    mirror=$(MachineMirror)
    {
        for suite in bookworm trixie; do
            echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main non-free"
        done
    } > "$AptDir/sources.list"
    AptOpts=(-o "Dir::Etc::SourceList=$AptDir/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$AptDir/lists" -o "Dir::Cache=$AptDir/cache"
             -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null)
    # apt drops to the _apt user when run as root, who cannot write into root's home.
    if [ "$(id -u)" = 0 ]; then AptOpts+=(-o APT::Sandbox::User=root); fi
}

AptUpdated=0
AptUpdate() {
    [ $AptUpdated = 0 ] || return 0
    Log "updating the private apt source lists"
    apt-get "${AptOpts[@]}" -q update >"$LogDir/apt-update.log" 2>&1 \
        || { tail -n 20 "$LogDir/apt-update.log" >&2; Die "apt-get update failed (log: $LogDir/apt-update.log)"; }
    AptUpdated=1
}

# Prints the orig tarball's URI as apt knows it for PKG=VERSION.
OrigUri() {
    local pkg=$1 version=$2 file=$3
    apt-get "${AptOpts[@]}" -q source --print-uris "$pkg=$version" 2>/dev/null \
        | awk -v f="$file" '$2 == f { gsub("\047", "", $1); print $1 }'
}

Fetch() {
    local pkg=$1 entry version file sha dest uri
    entry=$(LockEntry "$pkg")
    read -r version file sha <<<"$entry"
    dest=$DownloadDir/$file
    if [ -f "$dest" ]; then
        if echo "$sha  $dest" | sha256sum -c --status; then return 0; fi
        Log "$pkg: cached $file has the wrong checksum; fetching again"
        rm -f "$dest"
    fi
    AptSetUp
    [ -d "$AptDir/lists" ] && ls "$AptDir/lists"/*Sources* >/dev/null 2>&1 || AptUpdate
    uri=$(OrigUri "$pkg" "$version" "$file")
    if [ -z "$uri" ]; then
        AptUpdate
        uri=$(OrigUri "$pkg" "$version" "$file")
    fi
    [ -n "$uri" ] || Die "$pkg: apt knows no source $pkg=$version with an orig tarball $file"
    Log "$pkg: downloading $file"
    local helperOpts=()
    if [ "$(id -u)" = 0 ]; then helperOpts=(-o APT::Sandbox::User=root); fi
    /usr/lib/apt/apt-helper "${helperOpts[@]}" download-file "$uri" "$dest.part" "SHA256:$sha" >"$LogDir/download-$pkg.log" 2>&1 \
        || { rm -f "$dest.part"; tail -n 5 "$LogDir/download-$pkg.log" >&2; Die "$pkg: download or checksum check of $file failed"; }
    # apt-helper checks the hash already; check again so a lock-file typo cannot slip through.
    echo "$sha  $dest.part" | sha256sum -c --status || { rm -f "$dest.part"; Die "$pkg: $file does not match sha256 $sha"; }
    mv "$dest.part" "$dest"
}

# ---------------------------------------------------------------- toolchain

Cc=$Triplet-gcc-posix
Cxx=$Triplet-g++-posix
CommonFlags="-O2 -pipe"
export PKG_CONFIG_LIBDIR=$Prefix/lib/pkgconfig
export PKG_CONFIG_PATH=
unset CC CXX CFLAGS CXXFLAGS LDFLAGS CPPFLAGS PKG_CONFIG_SYSROOT_DIR

ToolchainFile=$BuildRoot/toolchain.cmake
cat > "$ToolchainFile" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $CpuName)
set(CMAKE_C_COMPILER $Cc)
set(CMAKE_CXX_COMPILER $Cxx)
set(CMAKE_RC_COMPILER $Triplet-windres)
set(CMAKE_AR $(command -v "$Triplet-ar") CACHE FILEPATH "")
set(CMAKE_RANLIB $(command -v "$Triplet-ranlib") CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH $Prefix /usr/$Triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

CMakeConfigure() {
    cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$ToolchainFile" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$Prefix" -DCMAKE_PREFIX_PATH="$Prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS="$CommonFlags" -DCMAKE_CXX_FLAGS="$CommonFlags" "${@:3}"
}


# ---------------------------------------------------------------- recipes
# Each runs inside its unpacked source tree with the log as stdout/stderr.

BuildZlib() {
    CHOST=$Triplet CC="$Cc" CFLAGS="$CommonFlags" ./configure --static --prefix="$Prefix"
    make -j"$Jobs" libz.a
    make install
}

BuildBzip2() {
    # bzlib.h declares the API stdcall on Windows; the library and every user
    # must see the same declaration, so BZ_IMPORT (dllimport) is never defined.
    make -j"$Jobs" libbz2.a CC="$Cc" AR="$Triplet-ar" RANLIB="$Triplet-ranlib" \
        CFLAGS="$CommonFlags -Wall -D_FILE_OFFSET_BITS=64"
    install -d "$Prefix/include" "$Prefix/lib/pkgconfig"
    install -m 644 bzlib.h "$Prefix/include/"
    install -m 644 libbz2.a "$Prefix/lib/"
    cat > "$Prefix/lib/pkgconfig/bzip2.pc" <<EOF
prefix=$Prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: bzip2
Description: Lossless, block-sorting data compression library
Version: 1.0.8
Libs: -L\${libdir} -lbz2
Cflags: -I\${includedir}
EOF
}

BuildXz() {
    CMakeConfigure . build -DXZ_NLS=OFF -DXZ_DOC=OFF -DXZ_TOOL_XZ=OFF -DXZ_TOOL_XZDEC=OFF \
        -DXZ_TOOL_LZMADEC=OFF -DXZ_TOOL_LZMAINFO=OFF -DXZ_TOOL_SCRIPTS=OFF -DXZ_TOOL_SYMLINKS=OFF \
        -DXZ_TOOL_SYMLINKS_LZMA=OFF
    cmake --build build -j"$Jobs"
    cmake --install build
}

BuildMbedtls() {
    CMakeConfigure . build -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
        -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF
    cmake --build build -j"$Jobs"
    cmake --install build
    # The installed .pc files omit the Windows system libraries; without them
    # FFmpeg's configure cannot link its mbedTLS test program.
    sed -i '/^Libs.private:/d' "$Prefix"/lib/pkgconfig/mbedcrypto.pc "$Prefix"/lib/pkgconfig/mbedtls.pc "$Prefix"/lib/pkgconfig/mbedx509.pc
    echo "Libs.private: -lbcrypt -lws2_32" >> "$Prefix/lib/pkgconfig/mbedcrypto.pc"
    echo "Libs.private: -lbcrypt -lws2_32" >> "$Prefix/lib/pkgconfig/mbedtls.pc"
    echo "Libs.private: -lbcrypt -lws2_32" >> "$Prefix/lib/pkgconfig/mbedx509.pc"
}

BuildFdkAac() {
    CMakeConfigure . build -DBUILD_PROGRAMS=OFF -DFDK_AAC_INSTALL_CMAKE_CONFIG_MODULE=OFF
    cmake --build build -j"$Jobs"
    cmake --install build
}

BuildCodec2() {
    # The toolchain file (not exported CC) keeps the cross compiler out of the
    # native code generator that codec2 builds for itself.
    CMakeConfigure . build -DUNITTEST=OFF -DLPCNET=OFF
    cmake --build build -j"$Jobs" --target codec2
    # The full install runs a script missing from the tarball; the components are enough.
    local component
    for component in lib dev codec2_devel; do
        cmake --install build --component "$component"
    done
}

# opencore-amr's libtool build forks so much that it alone took minutes here,
# so its two libraries are compiled straight from the source lists and flags
# its Makefile.am gives (decoder and encoder on, no ARMv5 code, built as C++).
OpencoreAmrVars() {
    local dir=$1 var
    awk '/^ *if / { skip = ($2 == "GCC_ARMV5" || $2 == "COMPILE_AS_C"); next }
         /^ *else/ { skip = !skip; next }
         /^ *endif/ { skip = 0; next }
         !skip' "$dir/Makefile.am" > "$dir/vars.mk"
    {
        echo "print-vars:"
        for var in AM_CXXFLAGS "libopencore_${dir}_la_SOURCES" "${dir}include_HEADERS"; do
            printf '\t@echo "$(%s)"\n' "$var"
        done
    } > "$dir/print.mk"
    make -s -C "$dir" -f vars.mk -f print.mk top_srcdir=.. print-vars
}

BuildOpencoreAmr() {
    local dir flags sources headers src obj objects
    for dir in amrnb amrwb; do
        { read -r flags; read -r sources; read -r headers; } < <(OpencoreAmrVars "$dir")
        [ -n "$sources" ] && [ -n "$headers" ] || { echo "no sources found in $dir/Makefile.am"; return 1; }
        mkdir -p "$dir/obj"
        objects=()
        for src in $sources; do
            obj=obj/$(echo "${src%.cpp}" | tr '/.' '__').o
            objects+=("$obj")
            printf '%s\0%s\0' "$src" "$obj"
        done > "$dir/jobs"
        (cd "$dir" && xargs -0 -n 2 -P "$Jobs" sh -c '"$0" $1 -c "$2" -o "$3"' "$Cxx" "$CommonFlags $flags" < jobs)
        (cd "$dir" && rm -f "libopencore-$dir.a" && "$Triplet-ar" rcs "libopencore-$dir.a" "${objects[@]}")
        install -d "$Prefix/include/opencore-$dir" "$Prefix/lib/pkgconfig"
        (cd "$dir" && install -m 644 $headers "$Prefix/include/opencore-$dir/")
        install -m 644 "$dir/libopencore-$dir.a" "$Prefix/lib/"
        sed -e "s|@prefix@|$Prefix|; s|@exec_prefix@|\${prefix}|; s|@libdir@|\${exec_prefix}/lib|" \
            -e "s|@includedir@|\${prefix}/include|; s|@PACKAGE_VERSION@|0.1.6|" \
            "$dir/opencore-$dir.pc.in" > "$Prefix/lib/pkgconfig/opencore-$dir.pc"
    done
}

BuildGme() {
    # gme marks its API for DLL export even in a static build; an empty
    # BLARGG_EXPORT keeps those exports out of the plug-in DLL. zlib is already
    # in the prefix, so VGZ support is compiled in.
    CMakeConfigure . build -DENABLE_UBSAN=OFF \
        -DCMAKE_C_FLAGS="$CommonFlags -DBLARGG_EXPORT=" -DCMAKE_CXX_FLAGS="$CommonFlags -DBLARGG_EXPORT="
    grep -q '^ZLIB_INCLUDE_DIR:PATH=/' build/CMakeCache.txt || { echo "zlib not found for gme"; return 1; }
    cmake --build build -j"$Jobs"
    cmake --install build
    install -d "$Prefix/share/quenvo-testdata"
    install -m 644 test.vgz test.nsf "$Prefix/share/quenvo-testdata/"
}

BuildDav1d() {
    # The library alone: the tools, tests and examples are not needed.
    cat > cross.meson <<EOF
[binaries]
c = '$Cc'
ar = '$Triplet-ar'
strip = '$Triplet-strip'
windres = '$Triplet-windres'

[host_machine]
system = 'windows'
cpu_family = '$MesonCpuFamily'
cpu = '$CpuName'
endian = 'little'
EOF
    meson setup build --cross-file cross.meson --prefix="$Prefix" --libdir=lib --buildtype=release \
        --default-library=static -Denable_tools=false -Denable_tests=false -Denable_examples=false \
        -Denable_docs=false
    ninja -C build -j"$Jobs"
    ninja -C build install
}

FfmpegConfigureArgs=(
    --prefix="$Prefix"
    --enable-cross-compile --cross-prefix="$Triplet-" --cc="$Cc" --cxx="$Cxx"
    --arch="$FfArch" --target-os=mingw32
    --pkg-config=pkg-config --pkg-config-flags=--static
    --extra-cflags="-I$Prefix/include -DLZMA_API_STATIC" --extra-ldflags="-L$Prefix/lib"
    --disable-shared --enable-static --disable-debug
    --disable-autodetect --enable-w32threads
    --disable-programs --disable-doc
    --disable-encoders --disable-muxers --disable-devices --disable-avdevice
    --disable-avfilter --disable-filters --disable-postproc --disable-hwaccels
    --disable-bsfs
    --disable-protocols --enable-protocol=file,http,https,tcp,tls,crypto,data,subfile
    --enable-swresample --enable-swscale
    --enable-version3
    --enable-zlib --enable-bzlib --enable-lzma --enable-mbedtls
    --enable-libfdk-aac --enable-libcodec2 --enable-libopencore-amrnb --enable-libopencore-amrwb --enable-libgme
    --enable-libdav1d
)

BuildFfmpeg() {
    echo "configure ${FfmpegConfigureArgs[*]}"
    ./configure "${FfmpegConfigureArgs[@]}" || { tail -n 40 ffbuild/config.log; return 1; }
    make -j"$Jobs"
    make install
}

RecipeOf() {
    case "$1" in
        zlib) echo BuildZlib ;;
        bzip2) echo BuildBzip2 ;;
        xz-utils) echo BuildXz ;;
        mbedtls) echo BuildMbedtls ;;
        fdk-aac) echo BuildFdkAac ;;
        codec2) echo BuildCodec2 ;;
        opencore-amr) echo BuildOpencoreAmr ;;
        game-music-emu) echo BuildGme ;;
        dav1d) echo BuildDav1d ;;
        ffmpeg) echo BuildFfmpeg ;;
    esac
}

# ---------------------------------------------------------------- driver

for pkg in "${Packages[@]}"; do Fetch "$pkg"; done

# Packages install in order, so after a failure a re-run resumes at the first
# package without a stamp.
StampDir=$Prefix/.stamps
mkdir -p "$StampDir"
Start=$(date +%s)
for pkg in "${Packages[@]}"; do
    [ -f "$StampDir/$pkg" ] && continue
    entry=$(LockEntry "$pkg")
    read -r _ file _ <<<"$entry"
    work=$BuildRoot/$pkg
    log=$LogDir/$pkg.log
    rm -rf "$work"
    mkdir -p "$work"
    Log "$pkg: building for $Triplet (log: $log)"
    pkgStart=$(date +%s)
    tar -xf "$DownloadDir/$file" -C "$work" --strip-components=1
    # Our fixes to a package, as deps/PKG-*.patch, go onto the fresh tree just unpacked.
    for patchFile in "$DepsDir/$pkg"-*.patch; do
        [ -f "$patchFile" ] || continue
        Log "$pkg: applying $(basename "$patchFile")"
        patch -d "$work" -p1 --forward --batch -s < "$patchFile" >>"$log" 2>&1 \
            || { tail -n 20 "$log" >&2; Die "$pkg: $(basename "$patchFile") does not apply"; }
    done
    # errexit only holds in a subshell that is not itself a tested condition.
    set +e
    (set -ex; cd "$work"; "$(RecipeOf "$pkg")") >"$log" 2>&1
    rc=$?
    set -e
    if [ $rc != 0 ]; then
        tail -n 40 "$log" >&2
        Die "$pkg: build failed for $Triplet (full log: $log)"
    fi
    rm -rf "$work"
    touch "$StampDir/$pkg"
    Log "$pkg: done in $(( $(date +%s) - pkgStart ))s"
done

grep -m1 '^configure ' "$LogDir/ffmpeg.log" > "$Prefix/share/quenvo-ffmpeg-configure.txt" 2>/dev/null || true
rm -rf "$BuildRoot"
touch "$Prefix/$StampName"
Log "all built in $(( $(date +%s) - Start ))s"
echo "$Prefix"
