#!/usr/bin/env bash
# Installs what is missing, builds, and starts the monitor on the demo installation: simulated devices
# on two pseudo-terminal lines (kestsim), the program directory demo/ with its database and settings
# file. Closing the monitor stops the simulators; running it again reuses demo/ and its log.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${KEST_BUILD_DIR:-$src/build}"
bash "$src/tools/packages.sh"
(cd "$src" && cmake --preset dev -B "$build" >/dev/null)
cmake --build "$build" --parallel "$(nproc)" --target kestmonitor kestsim kestdemo manual

prog="$src/demo"
mkdir -p "$prog"
cp -f "$build/kestmonitor" "$prog/kestmonitor"
cp -f "$build/manual1.pdf" "$prog/manual1.pdf" # "? → Руководство" finds it beside the executable

sims=()
out="$(mktemp -d)"
stop_sims() { ((${#sims[@]})) && kill "${sims[@]}" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$out"; }
trap stop_sims EXIT INT TERM

# Waits until the simulator with pid $1 has printed READY into $2: its links then name its fresh
# ptys. A link left by an earlier run that was killed exists from the start, so it proves nothing.
wait_ready() {
  local deadline=$((SECONDS + ${KEST_SIM_DEADLINE:-15}))
  until grep -qx READY "$2"; do
    if ! kill -0 "$1" 2>/dev/null; then
      echo "the simulated devices did not start (kestsim ended; its message is above)" >&2
      return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "the simulated devices did not start within ${KEST_SIM_DEADLINE:-15} s" >&2
      return 1
    fi
    sleep 0.1
  done
}

# Line COM1: two furnaces; line COM2: a dryer. Values wander within their ranges.
"$build/kestsim" --link "$prog/com1" \
  --unit 1 --walk ir:0x10=200..260 --walk ir:0x11=100..180 --set hr:0x20=250 --set hr:0x21=200 \
  --unit 2 --walk ir:0x10=300..350 --walk di:0=0..1 --set hr:0x20=320 >"$out/com1" &
sims+=($!)
"$build/kestsim" --link "$prog/com2" \
  --unit 3 --walk ir:0=400..600 --walk ir:1=500..560 --set hr:5=540 >"$out/com2" &
sims+=($!)
wait_ready "${sims[0]}" "$out/com1"
wait_ready "${sims[1]}" "$out/com2"

"$build/kestdemo" "$prog" "$prog/com1" "$prog/com2"

cd "$prog"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display found: starting the monitor on a virtual X display (xvfb-run)." >&2
  xvfb-run -a "$prog/kestmonitor"
else
  "$prog/kestmonitor"
fi
