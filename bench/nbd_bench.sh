#!/usr/bin/env bash
# Serves one 1 GiB file with ktbd on this machine and prints sequential read and write MiB/s
# (nbdcopy), 4 KiB random-read IOPS at queue depth 1 and 16, 4 KiB random-write IOPS at queue
# depth 16 and the MiB/s of 1 MiB random writes and reads mixed half and half at queue depth 1
# (fio's nbd engine); then the same data as a ktz image (LZ4, 64 KiB blocks), served read-only,
# for its read figures.
#
#   KTBD_CMD   command that serves NBD on 127.0.0.1 port {port}, read-write, in the foreground
#              (default: "ktbd -q -s nbd_server_port={port} -s nbd_readonly_flag=0"); it is ended
#              with SIGTERM.
#   KTBD_RO_CMD the same, read-only (default: the above with nbd_readonly_flag=1).
#   KTZ_MAKE   the image maker (default: build/bench/ktz_make, built when missing).
#   SIZE_MIB   size of the served file (1024); RUNTIME seconds per fio run (10).
# Needs: libnbd-bin (nbdcopy), fio, python3.
set -eu
KTBD_CMD=${KTBD_CMD:-"ktbd -q -s nbd_server_port={port} -s nbd_readonly_flag=0"}
KTBD_RO_CMD=${KTBD_RO_CMD:-"ktbd -q -s nbd_server_port={port} -s nbd_readonly_flag=1"}
top=$(cd "$(dirname "$0")/.." && pwd)
KTZ_MAKE=${KTZ_MAKE:-$top/build/bench/ktz_make}
if [ ! -x "$KTZ_MAKE" ]; then
  cmake -S "$top" -B "$top/build" >/dev/null
  cmake --build "$top/build" --target ktz_make >/dev/null
fi
SIZE_MIB=${SIZE_MIB:-1024}
RUNTIME=${RUNTIME:-10}
work=$(mktemp -d /tmp/ktbd_bench_XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

img=$work/disk.img
src=$work/src.img
head -c $((SIZE_MIB << 20)) /dev/urandom >"$src"
cp "$src" "$img"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { # until the port answers (60 s at most)
  for _ in $(seq 600); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2; exit 1
}
secs() { python3 -c 'import time; print(time.monotonic())'; }
mibs() { python3 -c "print('%.0f' % ($SIZE_MIB / ($2 - $1)))"; }

# One fio run: URI, pattern, block size, queue depth; its JSON report in $work/fio.json
fio_run() {
  fio --name=rr --ioengine=nbd --uri="$1" --rw="$2" --bs="$3" --iodepth="$4" \
      --size=$((SIZE_MIB))M --runtime="$RUNTIME" --time_based --output-format=json \
      --output="$work/fio.json" >/dev/null 2>&1
}
fio_job() { python3 -c "import json; j = json.load(open('$work/fio.json'))['jobs'][0]; $1"; }

# iops for one URI and queue depth (randread, or the fio pattern given third: randwrite)
iops() {
  local rw=${3:-randread} dir=read
  [ "$rw" = randwrite ] && dir=write
  fio_run "$1" "$rw" 4k "$2"
  fio_job "print('%.0f' % j['$dir']['iops'])"
}

# MiB/s of 1 MiB random writes and reads, half and half, one at a time, for one URI
mixed() {
  fio_run "$1" randrw 1m 1
  fio_job "print('%.0f' % ((j['read']['bw'] + j['write']['bw']) / 1024))"
}

# seq-read seq-write iops-qd1 iops-qd16 write-iops-qd16 mixed-1m for one URI (write figures "-"
# for a read-only one)
measure() {
  local uri=$1 ro=${2:-} t0 t1 r w q1 q16 wq=- mx=-
  t0=$(secs); nbdcopy "$uri" null: ; t1=$(secs); r=$(mibs "$t0" "$t1")
  w=-
  if [ -z "$ro" ]; then
    t0=$(secs); nbdcopy "$src" "$uri"; t1=$(secs); w=$(mibs "$t0" "$t1")
  fi
  q1=$(iops "$uri" 1)
  q16=$(iops "$uri" 16)
  if [ -z "$ro" ]; then
    wq=$(iops "$uri" 16 randwrite)
    mx=$(mixed "$uri")
  fi
  echo "$r $w $q1 $q16 $wq $mx"
}

start() { # command template; sets port once the server answers
  port=$(free_port)
  ${1//\{port\}/$port} </dev/null >>"$work/ktbd.log" 2>&1 &
  pids+=($!)
  wait_port "$port"
}

start "$KTBD_CMD"
read -r kr kw k1 k16 kwq kmx <<<"$(measure "nbd://127.0.0.1:$port/$img")"

# The same bytes as a ktz image, served read-only (a writable open starts a new index).
ktz=$work/disk.ktz
"$KTZ_MAKE" "$src" "$ktz"
start "$KTBD_RO_CMD"
read -r zr zw z1 z16 zwq zmx <<<"$(measure "nbd://127.0.0.1:$port/$ktz" ro)"

printf '%-28s %12s %12s\n' "${SIZE_MIB} MiB served as" file ktz
printf '%-28s %12s %12s\n' "sequential read MiB/s" "$kr" "$zr"
printf '%-28s %12s %12s\n' "sequential write MiB/s" "$kw" "$zw"
printf '%-28s %12s %12s\n' "4 KiB random read IOPS qd1" "$k1" "$z1"
printf '%-28s %12s %12s\n' "4 KiB random read IOPS qd16" "$k16" "$z16"
printf '%-28s %12s %12s\n' "4 KiB random write IOPS qd16" "$kwq" "$zwq"
printf '%-28s %12s %12s\n' "1 MiB write+read MiB/s qd1" "$kmx" "$zmx"
