#!/usr/bin/env bash
# Configures, builds and runs the native sanitizer build in the folder given, with the host's
# compilers whatever the calling build was configured for.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
unset CMAKE_TOOLCHAIN_FILE CC CXX CFLAGS CXXFLAGS LDFLAGS
cmake -S "$here" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$build" -j 2 -- --no-print-directory
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
exec "$build/native_test"
