#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the normal and the
# sanitized tree, checks that the package installs with pip, and runs every
# C++ and Python test. The last lines are CTest's summary of the normal build.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

JOBS=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build -j "$JOBS" || exit 1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_SANITIZE=ON \
  -DVELQUIN_BUILD_PYTHON=ON >/dev/null || exit 1
cmake --build build-asan -j "$JOBS" || exit 1

status=0
echo "== pip install . =="
python3 -m pip install -q --no-build-isolation . || status=1
(cd /tmp && python3 -c "import velquin") || status=1

echo "== sanitized tests, C++ and Python (ASan + UBSan + LeakSanitizer) =="
ctest --test-dir build-asan --output-on-failure -j "$JOBS" || status=1

echo "== tests =="
ctest --test-dir build --output-on-failure -j "$JOBS" || status=1
exit $status
