#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (as root; skips what is there).
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite qt6-serialport-dev
  libqcustomplot-dev libqcustomplot2.1-qt6 qt6-translations-l10n
  libgtest-dev libgmock-dev libsqlite3-dev
  postgresql-15 libqt6sql6-psql libpq-dev tzdata util-linux
  python3 python3-pymodbus python3-serial python3-serial-asyncio
  fonts-dejavu-core xvfb xauth poppler-utils lintian
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
