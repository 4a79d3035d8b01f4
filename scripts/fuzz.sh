#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one for
# a while over a copy of its seed corpus, so the committed corpora never grow.
# Exits 1 when any target crashes, leaks, times out or fails its own checks;
# the inputs that did it are printed and kept under <build>/crashes/<target>/.
#
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target...]
#   The build folder is build-fuzz in the project (KAVRO_FUZZ_BUILD overrides it).
#   Extra libFuzzer options can be given in KAVRO_FUZZ_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-20}
[ $# -gt 0 ] && shift
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "fuzz.sh: the first argument is the run time per target in seconds" >&2
  exit 2
fi

all_targets=()
for f in fuzz/fuzz_*.cpp; do all_targets+=("$(basename "$f" .cpp)"); done
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=("${all_targets[@]}")
fi
for t in "${targets[@]}"; do
  case " ${all_targets[*]} " in
    *" $t "*) ;;
    *) echo "fuzz.sh: unknown target $t (known: ${all_targets[*]})" >&2; exit 2 ;;
  esac
done

build=${KAVRO_FUZZ_BUILD:-$root/build-fuzz}
echo "== configure $build"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_FUZZ=ON -DKAVRO_SANITIZE=ON -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF >/dev/null
echo "== build"
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  corpus="$work/$t/corpus"
  artifacts="$work/$t/artifacts"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "fuzz/corpus/$t" ]; then
    cp -r "fuzz/corpus/$t/." "$corpus/"
  fi
  log="$work/$t/log"
  echo "== $t: ${seconds}s over $(find "$corpus" -type f | wc -l) seeds"
  set +e
  # shellcheck disable=SC2086
  "$build/fuzz/$t" "$corpus" -max_total_time="$seconds" -timeout=5 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" ${KAVRO_FUZZ_FLAGS:-} >"$log" 2>&1
  rc=$?
  set -e
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | sed "s/^/   /" || true
  found=$(find "$artifacts" -type f | sort)
  if [ $rc -ne 0 ] || [ -n "$found" ]; then
    failed+=("$t")
    echo "!! $t failed (exit $rc)"
    # The sanitizer or check report, then the inputs that caused it.
    first=$(grep -n -m1 -E '==[0-9]+== ?ERROR|runtime error|fuzz check failed|ALARM|deadly signal' "$log" | cut -d: -f1 || true)
    if [ -n "$first" ]; then
      sed -n "${first},$((first + 60))p" "$log"
    else
      tail -40 "$log"
    fi
    keep="$build/crashes/$t"
    mkdir -p "$keep"
    for f in $found; do
      cp "$f" "$keep/"
      echo "-- crash input $keep/$(basename "$f") ($(stat -c %s "$f") bytes):"
      od -A x -t x1z -v "$f" | head -16
    done
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets ran ${seconds}s without a crash"
