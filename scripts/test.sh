#!/usr/bin/env bash
# Builds everything and runs every test: C++ (CTest), the page's modules (Node),
# the page in headless Chromium, and the real program under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

status=0
echo "== C++ tests"
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1

echo "== Page module tests"
node --test tests/web/ || status=1

echo "== Page tests in Chromium"
if compgen -G 'tests/browser/*.test.mjs' >/dev/null; then
  node --test --test-concurrency=2 tests/browser/ || status=1
fi

echo "== Program tests under Xvfb"
if compgen -G 'tests/window/*.test.mjs' >/dev/null; then
  xvfb-run -a -s "-screen 0 1600x1000x24" node --test --test-concurrency=1 tests/window/ || status=1
fi

echo "== Benchmarks"
scripts/bench.sh || status=1

exit $status
