#!/usr/bin/env bash
# Runs every test group and prints one summary. Exits non-zero if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -a names=() results=() durations=() failures=()
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# The names of failed tests in a group's output (Vitest's FAIL/× lines,
# CTest's list), so the end of the run says what failed, not only where.
failed_tests() {
  sed 's/\x1b\[[0-9;]*m//g' "$1" |
    grep -E '^ *FAIL |^[A-Za-z]*Error: |^ *[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess|Exception|Not Run)' |
    sed 's/^ *//' | cut -c1-200 | awk '!seen[$0]++' | head -n 16
}

run_group() {
  local name=$1; shift
  echo
  echo "=== $name ==="
  local start=$SECONDS
  local log=$logs/${#names[@]}.log
  "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  if ((status != 0)); then
    while IFS= read -r line; do failures+=("$name: $line"); done < <(failed_tests "$log")
  fi
  names+=("$name"); durations+=($((SECONDS - start)))
  if ((status == 0)); then results+=("passed"); else results+=("FAILED ($status)"); fi
}

run_group "native (unit + integration)" ctest --test-dir build --output-on-failure -j2
run_group "page (types + unit)" npm run --silent check
run_group "render compiler with real FFmpeg" npx vitest run --config page/vitest.slow.config.ts
run_group "cloud client against the local cloud" npx vitest run --config page/vitest.cloud.config.ts
run_group "end-to-end (real program under Xvfb)" tests/e2e/run.sh
# AddressSanitizer + UBSan over the native tests, in a second, instrumented
# build (build-asan). CI runs the unit tests: their build fits the time CI
# has. QUARLO_SANITIZED_TESTS=all adds the integration tests (the whole
# instrumented tree: about 15 CPU-minutes to build); `make check-sanitizers`
# also runs ThreadSanitizer.
sanitized_native_tests() {
  local labels=$1
  local targets=(base_unit_tests quarlo_unit_tests localcloud_unit_tests quarlo_launch_tests)
  [[ $labels == unit ]] || targets=(all)
  cmake --preset asan >/dev/null && cmake --build --preset asan --target "${targets[@]}" || return
  # Stop at the first undefined-behaviour report: by default UBSan only prints it.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
    ctest --test-dir build-asan --output-on-failure -j2 -L "$labels"
}
if [[ ${QUARLO_SANITIZED_TESTS:-} == all ]]; then
  run_group "native unit + integration under ASan + UBSan" sanitized_native_tests 'unit|integration'
elif [[ ${CI:-} == true ]]; then
  run_group "native unit tests under ASan + UBSan" sanitized_native_tests unit
fi
# Installs the package system-wide: only on the throw-away CI machine.
if [[ ${CI:-} == true ]]; then
  run_group "Debian package (lintian, apt install, start)" tools/package-smoke.sh
fi

echo
echo "=== summary ==="
failed=0
for i in "${!names[@]}"; do
  printf '  %-45s %-12s %4ss\n' "${names[$i]}" "${results[$i]}" "${durations[$i]}"
  [[ ${results[$i]} == passed ]] || failed=1
done
if ((failed)); then
  for line in "${failures[@]}"; do echo "  $line"; done
  echo "SOME TESTS FAILED"
  exit 1
fi
echo "ALL TESTS PASSED"
