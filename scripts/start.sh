#!/usr/bin/env bash
# Builds Tressidor Diagnostics and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
# Said before the set-up and the build, which take minutes, rather than after them.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Tressidor Diagnostics needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
  exit 1
fi
scripts/setup.sh
scripts/build.sh
exec build/tressidor-diagnostics "$@"
