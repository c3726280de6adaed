#!/usr/bin/env bash
# Builds Tressidor Diagnostics and starts it; with --preview, serves the web application
# to a browser instead (no display or build needed).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--preview" ]; then
  shift
  scripts/setup.sh
  exec node tools/preview.mjs "$@"
fi
# Said before the set-up and the build, which take minutes, rather than after them.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Tressidor Diagnostics needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
  echo "To try it in a browser with the demo van instead: scripts/start.sh --preview" >&2
  exit 1
fi
scripts/setup.sh
scripts/build.sh
exec build/tressidor-diagnostics "$@"
