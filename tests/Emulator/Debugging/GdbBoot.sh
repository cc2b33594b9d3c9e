#!/usr/bin/env bash
# Boots the default board on the images under gdb (boardemu --gdb): a
# breakpoint in the driver by name, its arguments and source, backtraces
# from nested functions of both images, the move from the 32-bit PEI image
# to the 64-bit driver, and the boot's end.
# Usage: GdbBoot.sh BOARDEMU
set -euo pipefail
boardemu=$1
scratch=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The file exists before the loop reads it: the redirection below happens in
# the child, which may not have run yet.
: >"$scratch/stderr"
"$boardemu" --gdb 0 >"$scratch/report" 2>"$scratch/stderr" &
pid=$!
port=
for _ in $(seq 300); do
  port=$(sed -n 's/.*waiting for gdb on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/stderr")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "boardemu did not listen"; cat "$scratch/stderr"; exit 1; }

timeout 120 gdb -batch -nx \
  -ex 'set breakpoint pending on' \
  -ex "target remote 127.0.0.1:$port" \
  -ex 'tbreak BoardIdNotify' \
  -ex 'tbreak ReadDeviceIdentifier' \
  -ex 'tbreak GetLanMacAddresses' \
  -ex 'tbreak HexTextToMac' \
  -ex 'continue' \
  -ex 'show architecture' \
  -ex 'continue' \
  -ex 'bt' \
  -ex 'continue' \
  -ex 'show architecture' \
  -ex 'print (char *) List2 - (char *) Buffer' \
  -ex 'print *List2' \
  -ex 'list' \
  -ex 'bt 1' \
  -ex 'continue' \
  -ex 'bt' \
  -ex 'frame 3' \
  -ex 'watch -location List2->MacCount' \
  -ex 'continue' \
  -ex 'delete' \
  -ex 'continue' >"$scratch/gdb" 2>&1 || true
status=0
wait "$pid" || status=$?
pid=
cat "$scratch/gdb"

expect() {
  grep -qF -- "$1" "$scratch/gdb" || { echo "FAILED: gdb did not show: $1"; exit 1; }
}
# A backtrace whose frames #0, #1, ... are in these functions, in this order.
expect_frames() {
  local pattern="#0  $1 (" level=1
  shift
  for caller in "$@"; do
    pattern+=".*#$level  0x[0-9a-f]* in $caller ("
    level=$((level + 1))
  done
  tr '\n' ' ' <"$scratch/gdb" | grep -q -- "$pattern" || { echo "FAILED: no backtrace $pattern"; exit 1; }
}
expect 'breakpoint 1, BoardIdNotify (PeiServices='
expect 'currently "i386")'
# The companions' call-frame information: bt names the real callers.
expect_frames 'ReadDeviceIdentifier' 'DeviceSetupNotify'
expect_frames 'HexTextToMac' 'ReadVpdMacAddress' 'ReadNicMacAddress' 'GetLanMacAddresses'
expect 'BoardDxe.efi runs in 64-bit long mode (i386:x86-64)'
expect 'breakpoint 3, GetLanMacAddresses (Buffer='
expect 'currently "i386:x86-64")'
expect '$1 = 16'
expect '$2 = {MacCount = 165'
expect 'EFI_STATUS EFIAPI GetLanMacAddresses(UINT8 *Buffer, LAN_MAC_LIST *List2) {'
expect '#0  GetLanMacAddresses ('
expect 'Hardware watchpoint 5: -location List2->MacCount'
expect "Old value = 165 '\\245'"
expect 'exited normally'
[ "$status" -eq 0 ] || { echo "FAILED: boardemu exited with $status"; exit 1; }
echo "gdb boot: ok"
