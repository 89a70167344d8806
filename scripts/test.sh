#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test: the C++ unit tests in a normal
# build and again in a build with AddressSanitizer and UndefinedBehaviorSanitizer, then the page
# tests, and the end-to-end tests against the normal build and again against the sanitizer build;
# and the libFuzzer targets of the image and rawprev modules, each for a bounded time.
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

# Fuzz the image decoders (libheif's among them), the EXIF lookup, the RAW preview search and the
# shell's JSON literal writer on hostile bytes. Clang 16: clang 14 cannot compile libstdc++ 12's
# std::expected. New corpus entries go to build-fuzz/corpus, the committed seeds (a file of every
# format, a JSON text, and cut files that once hung a decoder) stay as they are;
# any crash, leak or memory blow-up fails the step, and so does one input that runs past -timeout
# seconds (libFuzzer then exits with its timeout status).
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTARNWICK_SHELL=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_FUZZ=ON
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
for target in fuzz_decode_image fuzz_decode_heif fuzz_raw_preview fuzz_exif_orientation fuzz_json_literal; do
  mkdir -p "build-fuzz/corpus/$target"
  # libFuzzer reports every corpus change; keep that in a file and show its end only when the run fails.
  if ! "build-fuzz/tests/fuzz/$target" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/$target-" "build-fuzz/corpus/$target" tests/fuzz/seeds \
      > "build-fuzz/$target.log" 2>&1; then
    tail -n 60 "build-fuzz/$target.log"
    exit 1
  fi
  echo "fuzz $target: $(grep -m1 -o 'Done [0-9]* runs.*' "build-fuzz/$target.log" || echo done)"
done

# page scripts: pure functions and boot branches in a vm context
node --test tests/page/

# End-to-end: the normal build's executable in a real window; the harness starts its own Xvfb and
# WebKitWebDriver, so no desktop, display or standard input is needed. Among them, install.test.mjs
# installs that build into a scratch root, makes and unpacks its .deb, and starts the installed program.
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error && npm test)

# End-to-end again, with the whole application built with the sanitizers (tests/e2e/sanitized-app.sh
# starts it and keeps its standard error per launch). Any sanitizer report fails the step: a crash or
# undefined behaviour ends the application at once (and so fails a test), a leak shows only when it
# exits. Leaks inside WebKit, GLib and fontconfig are suppressed by library name; every other counts.
reports=build-asan/e2e-reports
rm -rf "$reports"
(cd tests/e2e && TARNWICK_BIN="$PWD/sanitized-app.sh" npm test)
if grep -l -r -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$reports"; then
  grep -r -h -A 40 -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$reports" | head -n 200
  exit 1
fi
echo "sanitizer e2e: no reports from $(find "$reports" -name '*.log' | wc -l) launches"
