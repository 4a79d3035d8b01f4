#!/usr/bin/env bash
# Sets up, builds and runs the demo: the test device in a process of its own,
# and on its private protocol and its HTTP API a login, a live preview written
# to H.264, playback forwards and backwards, and a download into an MP4, the
# files checked with ffprobe. About 15 s once built.
#
#   scripts/demo.sh [security mode of the test device: 0, 2 or 4, default 4]
#
# The build goes to build/ (Release; KAVRO_JOBS sets the parallel jobs), the
# files to build/demo-output/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p build
log=build/demo-build.log
echo "demo: building kavro-demo and kavro-testdevice in build/ (a first build takes minutes; log: $log)"
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build --target kavro-demo kavro-testdevice -j "${KAVRO_JOBS:-$(nproc)}"; } >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "demo: the build failed; the whole log is $log" >&2
  exit 1
fi
echo "demo: running build/examples/kavro-demo"
exec build/examples/kavro-demo build/testdevice/kavro-testdevice "${1:-4}" build/demo-output
