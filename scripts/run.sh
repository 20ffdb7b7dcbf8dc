#!/usr/bin/env bash
# Runs the Ravlen server in the foreground on the embedded SQLite database. Everything it keeps
# (configuration, database, log) lives under ./var; stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target ravlen ravlmanager

export RAVLEN_ROOT="$top/var"
# A private installation: no systemd unit for it.
export RAVLEN_SYSTEMD_DIR="$RAVLEN_ROOT/no-systemd"
mkdir -p "$RAVLEN_ROOT"

if [ ! -e "$RAVLEN_ROOT/etc/hklm.reg" ]; then
  build/bin/ravlen /install
fi
if [ ! -e "$RAVLEN_ROOT/lib/Ravlen.db" ]; then
  build/bin/ravlmanager /update
fi
# The control port the server will listen on: TCPPort of the server's section, read as the server
# reads the file.
port=$(awk -v key='SOFTWARE\\Kormin\\Ravlen' -v name=TCPPort -f scripts/hklm_value.awk "$RAVLEN_ROOT/etc/hklm.reg")
echo "ravlen: control port ${port:-?}, log in $RAVLEN_ROOT/log"
exec build/bin/ravlen
