#!/usr/bin/env bash
# Builds Tressidor Diagnostics and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Tressidor Diagnostics needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
  exit 1
fi
exec build/tressidor-diagnostics "$@"
