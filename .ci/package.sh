#!/usr/bin/env bash
# Builds the Debian package from a configured build directory, checks its contents and dependencies,
# installs it with apt (as root, on a throwaway machine), starts the installed monitor offscreen with a
# scratch home, stops it with SIGTERM and checks its data directory and log, then removes the package
# and checks that the user's data stays.
#
#   .ci/package.sh BUILD_DIR
set -euo pipefail
if [[ $# -ne 1 || ! -f "$1/CMakeCache.txt" ]]; then
  echo "usage: $0 BUILD_DIR (configured and built)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
fail() { echo "package check: $*" >&2; exit 1; }

echo "== package: cpack"
rm -f "$build"/kestmonitor_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/kestmonitor_*.deb)
[[ -f "${debs[0]}" ]] || fail "cpack made no kestmonitor_*.deb"
deb=${debs[0]}

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kestmonitor ./usr/bin/kestsim ./usr/share/doc/kestmonitor/manual1.pdf \
         ./usr/share/applications/kestmonitor.desktop ./usr/share/icons/hicolor/scalable/apps/kestmonitor.svg \
         ./usr/share/kestmonitor/kestmonitor-autostart.desktop ./usr/share/doc/kestmonitor/copyright \
         ./usr/share/doc/kestmonitor/changelog.gz; do
  grep -q " $f\$" <<<"$contents" || fail "$f is not in the package"
done
# The central archive's SQL file, as a DBA runs it: in the package, and the one the program builds in.
grep -q " ./usr/share/kestmonitor/kest-central.sql\$" <<<"$contents" || fail "kest-central.sql is not in the package"
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/kestmonitor/kest-central.sql \
  | cmp -s - "$source_dir/historian/kest-central.sql" || fail "the packaged kest-central.sql differs from historian/kest-central.sql"
depends=$(dpkg-deb -f "$deb" Depends)
for p in libqt6widgets6 libqt6sql6-sqlite libqt6sql6-psql libpq5 libqt6printsupport6 libqt6serialport6 libqcustomplot2.1-qt6 qt6-translations-l10n; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
# A maintainer that mail reaches: "Name <local@domain>", not a machine-local address.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ "$maintainer" =~ ^[^\<\>]+\ \<[^@\ \<\>]+@([A-Za-z0-9-]+\.)+[A-Za-z]{2,}\>$ ]] || fail "Maintainer is no mail address: $maintainer"
[[ "$maintainer" != *@localhost* && "$maintainer" != *localdomain* ]] || fail "Maintainer is on localhost: $maintainer"
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/kestmonitor/copyright)
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$copyright" \
  || fail "the copyright file is not in the machine-readable format"
# Debian's own package checks: no errors (warnings are reported, not fatal).
if ! lint=$(lintian --tag-display-limit 0 "$deb" 2>&1); then
  grep -q '^E: ' <<<"$lint" || { echo "$lint" >&2; fail "lintian could not check the package"; }
fi
if grep -q '^E: ' <<<"$lint"; then
  echo "$lint" >&2
  fail "lintian reports errors"
fi
echo "== package: lintian: $(grep -c '^W: ' <<<"$lint" || true) warnings, no errors"
echo "== package: $(basename "$deb") holds $(grep -c . <<<"$contents") entries; Depends: $depends"

echo "== package: apt-get install (Depends only: they alone must be enough to start)"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
[[ -x /usr/bin/kestmonitor && -f /usr/share/doc/kestmonitor/manual1.pdf ]] || fail "installed files are missing"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
data="$home/.local/share/kestmonitor"
env -u XDG_DATA_HOME HOME="$home" QT_QPA_PLATFORM=offscreen /usr/bin/kestmonitor &
pid=$!
# The start record, read back from the installed program's own database.
last_record() {
  /usr/bin/python3 - "$data/dirarev.mdb" <<'PY' 2>/dev/null
import sqlite3, sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
row = con.execute("SELECT Response FROM Messages ORDER BY ID DESC LIMIT 1").fetchone()
print(row[0] if row else "")
PY
}
deadline=$((SECONDS + 30))
until [[ -f "$data/dirarev.mdb" && "$(last_record)" == ZAZUDurazurStart ]]; do
  kill -0 $pid 2>/dev/null || fail "the installed monitor ended at start"
  ((SECONDS < deadline)) || { kill $pid; fail "no start record in $data/dirarev.mdb within 30 s"; }
  sleep 0.2
done
kill -TERM $pid
wait $pid || fail "the monitor ended with status $? on SIGTERM"
[[ "$(last_record)" == ZAZUDurazurStop ]] || fail "no stop record after SIGTERM (last: $(last_record))"
echo "== package: started from /usr/bin, data in ~/.local/share/kestmonitor, start and stop records written"

apt-get remove -y -qq kestmonitor >/dev/null
[[ ! -e /usr/bin/kestmonitor ]] || fail "/usr/bin/kestmonitor is still there after removal"
[[ -f "$data/dirarev.mdb" ]] || fail "removing the package took the user's database"
echo "== package: removed; the user's data stays"
