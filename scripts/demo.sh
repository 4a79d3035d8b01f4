#!/usr/bin/env bash
# Sets up, builds and runs the demo: a real login against the test device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kavro-demo kavro-testdevice -j "$(nproc)"
exec build/examples/kavro-demo build/testdevice/kavro-testdevice "${1:-4}"
