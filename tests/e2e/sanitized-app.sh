#!/usr/bin/env bash
# The sanitizer build of the application, started in its place for the end-to-end tests
# (TARNWICK_BIN=tests/e2e/sanitized-app.sh). Its standard error goes on as usual and is also kept in
# build-asan/e2e-reports/, one file per launch: UBSan writes its reports only there, and the web
# view's driver, which starts the application, keeps none of it. The sanitizer settings are set
# here because some tests start the application with an environment of their own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../../build-asan"
mkdir -p "$build/e2e-reports"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$here/lsan-suppressions.txt:print_suppressions=0"
exec "$build/tarnwick" "$@" 2> >(tee -a "$build/e2e-reports/tarnwick.$$.log" >&2)
