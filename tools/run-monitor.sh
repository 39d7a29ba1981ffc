#!/usr/bin/env bash
# Installs what is missing, builds, and starts the monitor in its program directory demo/.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${KEST_BUILD_DIR:-$src/build}"
bash "$src/tools/packages.sh"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kestmonitor
prog="$src/demo"
mkdir -p "$prog"
cp -f "$build/kestmonitor" "$prog/kestmonitor"
cd "$prog"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display found: starting the monitor on a virtual X display (xvfb-run)." >&2
  exec xvfb-run -a "$prog/kestmonitor"
fi
exec "$prog/kestmonitor"
