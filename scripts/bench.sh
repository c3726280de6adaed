#!/usr/bin/env bash
# Runs every benchmark and prints its figures. Nothing here asserts a time.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in bench/*.bench.mjs; do
  [ -e "$b" ] || continue
  echo "-- $b"; node "$b"
done
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "-- $b"; "$b"
done
