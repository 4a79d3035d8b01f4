#!/usr/bin/env bash
# Installs what is missing, builds the release and the sanitizer builds and runs
# every test on both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

echo "== release build"
run_build build -DCMAKE_BUILD_TYPE=Release
echo "== installed library: header, CMake package and pkg-config file"
tests/install_test.sh build
echo "== ASan+UBSan build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_SANITIZE=ON -DKAVRO_BENCH=OFF
echo "== fuzz targets, 4 s each over the committed corpora"
scripts/fuzz.sh 4
