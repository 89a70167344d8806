#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test: the C++ unit tests in a normal
# build and again in a build with AddressSanitizer and UndefinedBehaviorSanitizer, then the page
# tests and the end-to-end tests against the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build -L unit --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON
cmake --build build-asan -j "$jobs"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"

# page scripts: pure functions and boot branches in a vm context
node --test tests/page/

# End-to-end: the normal build's executable in a real window; the harness starts its own Xvfb and
# WebKitWebDriver, so no desktop, display or standard input is needed.
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error && npm test)
