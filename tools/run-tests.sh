#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite (offscreen).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${KEST_BUILD_DIR:-$src/build}"
bash "$src/tools/packages.sh"
cd "$src"
cmake --preset dev -B "$build" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$(nproc)" --timeout 600
