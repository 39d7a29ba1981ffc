#!/usr/bin/env bash
# Installs what is missing, builds, and starts the monitor on the demo installation: simulated devices
# on two pseudo-terminal lines (kestsim), the program directory demo/ with its database and settings
# file. Closing the monitor stops the simulators; running it again reuses demo/ and its log.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${KEST_BUILD_DIR:-$src/build}"
bash "$src/tools/packages.sh"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kestmonitor kestsim kestdemo

prog="$src/demo"
mkdir -p "$prog"
cp -f "$build/kestmonitor" "$prog/kestmonitor"

sims=()
stop_sims() { ((${#sims[@]})) && kill "${sims[@]}" 2>/dev/null; wait 2>/dev/null || true; }
trap stop_sims EXIT INT TERM

# Line COM1: two furnaces; line COM2: a dryer. Values wander within their ranges.
"$build/kestsim" --link "$prog/com1" \
  --unit 1 --walk ir:0x10=200..260 --walk ir:0x11=100..180 --set hr:0x20=250 --set hr:0x21=200 \
  --unit 2 --walk ir:0x10=300..350 --walk di:0=0..1 --set hr:0x20=320 &
sims+=($!)
"$build/kestsim" --link "$prog/com2" \
  --unit 3 --walk ir:0=400..600 --walk ir:1=500..560 --set hr:5=540 &
sims+=($!)
for _ in $(seq 50); do [[ -e "$prog/com1" && -e "$prog/com2" ]] && break; sleep 0.1; done
[[ -e "$prog/com1" && -e "$prog/com2" ]] || { echo "the simulated devices did not start" >&2; exit 1; }

"$build/kestdemo" "$prog" "$prog/com1" "$prog/com2"

cd "$prog"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display found: starting the monitor on a virtual X display (xvfb-run)." >&2
  xvfb-run -a "$prog/kestmonitor"
else
  "$prog/kestmonitor"
fi
