#!/usr/bin/env bash
# The whole test suite, several times over, with 16 tests side by side while every core is kept
# busy: a test that races a live thread against a clock, or takes a quiet machine for granted,
# fails here before it fails in CI. Builds first (what is missing only). Exits 1 when any run
# failed, after naming the tests that failed in each run; the runs' whole output stays in
# <build>/stress/run-N.log. CI does not run it.
#   bash scripts/stress-tests.sh [runs]   (5 when not given)
# BUILD_DIR names the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
runs="${1:-5}"
cores="$(nproc)"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j"$cores"

# One busy loop a core, ended by its own PID however the script ends.
hogs=()
end_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap end_hogs EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$cores"); do
  (while :; do :; done) &
  hogs+=("$!")
done
echo "stress: $cores busy loops; $runs runs of the suite, 16 tests at a time"

mkdir -p "$build/stress"
failed=0
for run in $(seq "$runs"); do
  log="$build/stress/run-$run.log"
  if ctest --test-dir "$build" -j16 --timeout 600 --output-on-failure >"$log" 2>&1; then
    echo "stress: run $run passed"
  else
    failed=$((failed + 1))
    echo "stress: run $run failed (see $log):"
    # ctest's summary names each one as "  <number> - <name> (<why>)".
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || tail -n 20 "$log"
  fi
done

if [ "$failed" -gt 0 ]; then
  echo "stress: $failed of $runs runs failed"
  exit 1
fi
echo "stress: all $runs runs passed"
