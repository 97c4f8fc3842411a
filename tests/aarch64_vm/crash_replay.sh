#!/bin/busybox sh
# shellcheck shell=sh
# Crash replay in the aarch64 VM, run by /init after the gtest suite: the
# device's work on a real ext4 whose every block write is logged, then every
# point at which the power could have gone replayed and checked.
#
# ext4 lies on a loop device (a file in memory) under dm-log-writes, which
# logs every write, flush and FUA to the VM's single-queue virtio disk
# (/dev/vda). /var/www and /qorn are bound onto that ext4 while the real
# binaries work on it: the web server and the responder take uploads of
# real JPEG and BMP pictures, and the library's log writers save full debug
# logs into the event ring, rotate the ring and move the Parlowire log
# aside. After each upload's reply a MARK entry ("answered-<n>"; a mark is
# one word) records that it was answered; each debug save is bracketed the same way. Then
# qorn_crash_replay replays the log to every flush and FUA entry and checks
# each state (see tests/aarch64_vm/crash_replay.cc), one worker per CPU.
#
# Prints QVM-REPLAY lines, the closing "replayed marks: <n> checked, <f>
# failures" among them, and one QVM-RESULT line for the whole run into
# /tmp/results.replay. Exits non-zero when something failed.
set -u

bin=/qorn-tests/bin
mods=/qorn-tests/modules
work=/tmp/crash
src=${QVM_SOURCE_DIR:?}
port=8090
url=http://127.0.0.1:$port
fs_mib=128
cow_mib=64
name=qorn-crash
result_name="qorn_crash_replay CrashReplay.EveryFlushAndFuaOfUploadsAndLogSaves"
# Distinct pictures of each type; the uploads go over them in turns, JPEG
# and BMP alternating, so that each upload differs from the one before it
# of its type.
pictures=2
# Uploads in all: four, the log work, four more, the log work again (a save
# into the slot the ring wrote before, the Parlowire log moved over its old
# copy), then the rest.
uploads=${QVM_REPLAY_UPLOADS:-150}
[ "$uploads" -ge 8 ] || { echo "QVM_REPLAY_UPLOADS must be at least 8"; exit 2; }

t0=$(cut -d' ' -f1 /proc/uptime)
say() { echo "QVM-REPLAY $*"; }
result() {  # status reason
  secs=$(awk -v a="$t0" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.2f", b - a }')
  if [ -n "$2" ]; then
    echo "QVM-RESULT $1 $secs $result_name :: $2" | tee -a /tmp/results.replay
  else
    echo "QVM-RESULT $1 $secs $result_name" | tee -a /tmp/results.replay
  fi
}
fail() {
  say "FAILED: $*"
  for f in "$work"/*.log; do
    [ -f "$f" ] && tail -n 20 "$f" | sed "s#^#QVM-OUT replay| $(basename "$f"): #"
  done
  result FAIL "$*"
  exit 1
}
mark() { dmsetup message "$name" 0 mark "$1" || fail "could not mark '$1'"; }
secs_since() { awk -v a="$1" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.0f", b - a }'; }

rm -rf "$work"
# e2fsprogs before busybox's applets of the same names (the shell runs its
# own applets first: mke2fs is called by its path).
PATH=/usr/sbin:$PATH
export PATH
mkdir -p "$work/mnt" "$work/check" "$work/pictures"

# The kernel's modules, in the order the host resolved their dependencies.
say "loading modules"
while read -r m; do
  insmod "$mods/$m" || fail "insmod $m"
done < "$mods/order"
[ -b /dev/vda ] || fail "no virtio disk /dev/vda for the log"
say "modules loaded: $(tr '\n' ' ' < "$mods/order")"

# Pictures first: making them is not part of what is logged. One thread:
# the encoder's worker threads spin on each other under emulation.
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 OMP_WAIT_POLICY=passive
i=1
while [ $i -le $pictures ]; do
  say "making pictures $i of $pictures"
  # Plain colours: an encoder's whole work on a 1920 x 1080 picture, without
  # the gradient and the colour reduction that take minutes under emulation.
  convert -size 1920x1080 "xc:rgb($((i * 60)),40,90)" -strip -quality $((60 + i * 8)) \
    "JPEG:$work/pictures/$i.jpg" || fail "convert JPEG $i"
  convert -size 1920x1080 "xc:rgb(10,$((i * 55)),200)" -strip -type Palette "BMP3:$work/pictures/$i.bmp" ||
    fail "convert BMP $i"
  i=$((i + 1))
done
say "pictures: $pictures JPEG ($(du -ck "$work"/pictures/*.jpg | tail -n 1 | cut -f1) KiB), $pictures BMP" \
    "($(du -ck "$work"/pictures/*.bmp | tail -n 1 | cut -f1) KiB)"

# The logged device: ext4 on a loop device under dm-log-writes.
dd if=/dev/zero of="$work/data.img" bs=1M count=0 seek=$fs_mib 2>/dev/null || fail "data image"
{ data_loop=$(losetup -f) && losetup "$data_loop" "$work/data.img"; } || fail "losetup data"
dmsetup create "$name" --table "0 $((fs_mib * 2048)) log-writes $data_loop /dev/vda" || fail "dmsetup create"
dmsetup mknodes "$name" >/dev/null 2>&1
dev=/dev/mapper/$name
[ -b "$dev" ] || fail "no $dev"
# Few inodes and 4 KiB blocks (one block group) keep each check's fsck
# short; the device's folders hold few files.
/usr/sbin/mke2fs -t ext4 -q -F -b 4096 -N 1024 -J size=4 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 "$dev" > "$work/mkfs.log" 2>&1 ||
  fail "mke2fs -t ext4"
mount -t ext4 "$dev" "$work/mnt" || fail "mount ext4"
# The device's folders, as its image has them (and qorn_sandbox makes them).
mkdir -p "$work/mnt/www/images" "$work/mnt/qorn"
mount -o bind "$work/mnt/www" /var/www || fail "bind /var/www"
mount -o bind "$work/mnt/qorn" /qorn || fail "bind /qorn"
mark "ready"

# The device's web stack, as scripts/device-stack.sh starts it.
# The web server's own folder for request bodies ("uploads" is the list below).
mkdir -p "$work/bodies"
sed -e "s#@PORT@#$port#" -e "s#@LOADPICTURE@#$bin/loadpicture#" -e "s#@SOCKET@#$work/loadpicture.sock#" \
  -e "s#@UPLOADS@#$work/bodies#" \
  "$src/config/lighttpd.conf.in" > "$work/lighttpd.conf" || fail "web server configuration"
"$bin/qornctl" setup > "$work/setup.log" 2>&1 || fail "qornctl setup"
"$bin/qornctl" set picture_enable 1 || fail "qornctl set picture_enable 1"
"$bin/picture_service" > "$work/service.log" 2>&1 &
service=$!
lighttpd -D -f "$work/lighttpd.conf" > "$work/lighttpd.log" 2>&1 &
server=$!
tries=0
until curl -s -o /dev/null "$url/"; do
  tries=$((tries + 1))
  { [ $tries -lt 600 ] && kill -0 $server 2>/dev/null; } || fail "the web server does not answer"
  sleep 0.1
done

# The uploads in order: "<type> <picture>" a line.
i=0
: > "$work/uploads"
while [ $i -lt "$uploads" ]; do
  p=$((i / 2 % pictures + 1))
  if [ $((i % 2)) -eq 0 ]; then echo "jpg $work/pictures/$p.jpg"; else echo "bmp $work/pictures/$p.bmp"; fi
  i=$((i + 1))
done >> "$work/uploads"
upload_batch() {  # first last
  sed -n "$1,$2p" "$work/uploads" > "$work/batch"
  "$bin/qorn_crash_uploader" $port "$name" "$1" "$work/batch" 2>> "$work/uploader.log" ||
    fail "uploads $1 to $2: $(tail -n 1 "$work/uploader.log")"
}
save_debug_log() {
  slot=$("$bin/qorn_crash_writer" slot) || fail "qorn_crash_writer slot"
  mark "saving-$slot"
  saved=$("$bin/qorn_crash_writer" debug-save 2>> "$work/writer.log") || fail "debug log save"
  [ "$saved" = "$slot" ] || fail "the debug log was saved to slot $saved, not $slot"
  mark "saved"
  saves=$((saves + 1))
}

saves=0
rotations=0
moves=0
w0=$(cut -d' ' -f1 /proc/uptime)
# Between the batches: the ring moves on, a full debug log is saved into it
# (into a free slot, then into one the ring wrote before), the Parlowire log
# is moved aside (once onto a new name, then over the old copy).
log_work() {
  say "log work $1 of 2"
  mark "events"
  "$bin/qorn_crash_writer" events 2>> "$work/writer.log" || fail "event ring rotation"
  rotations=$((rotations + 1))
  save_debug_log
  "$bin/qorn_crash_writer" parlowire 2>> "$work/writer.log" || fail "Parlowire move"
  moves=$((moves + 1))
}
say "uploads 1 to 4 of $uploads"
upload_batch 1 4
log_work 1
say "uploads 5 to 8 of $uploads"
upload_batch 5 8
log_work 2
if [ "$uploads" -gt 8 ]; then
  say "uploads 9 to $uploads"
  upload_batch 9 "$uploads"
fi
n=$uploads
mark "done"
say "workload: $n uploads answered, $saves debug log saves, $rotations ring rotations," \
    "$moves Parlowire moves in $(secs_since "$w0") s"

kill $server $service 2>/dev/null
wait $server $service 2>/dev/null
{ umount /var/www && umount /qorn && umount "$work/mnt"; } || fail "unmount the logged file system"
# Removing the target writes the log's last entries and its super block.
dmsetup remove "$name" || fail "dmsetup remove"
losetup -d "$data_loop"
rm -f "$work/data.img"

# One replay worker per CPU, each on its own replay image, scratch device
# and mount point; each checks every n-th crash point.
workers=${QVM_REPLAY_WORKERS:-$(grep -c "^processor" /proc/cpuinfo)}
say "replaying with $workers workers"
r0=$(cut -d' ' -f1 /proc/uptime)
w=0
pids=""
while [ $w -lt "$workers" ]; do
  dd if=/dev/zero of="$work/replay$w.img" bs=1M count=0 seek=$fs_mib 2>/dev/null || fail "replay image $w"
  dd if=/dev/zero of="$work/cow$w.img" bs=1M count=0 seek=$cow_mib 2>/dev/null || fail "scratch image $w"
  { loop=$(losetup -f) && losetup "$loop" "$work/replay$w.img"; } || fail "losetup replay $w"
  { cow=$(losetup -f) && losetup "$cow" "$work/cow$w.img"; } || fail "losetup scratch $w"
  mkdir -p "$work/check$w"
  echo "$loop $cow" > "$work/loops$w"
  "$bin/qorn_crash_replay" --worker "$w/$workers" /dev/vda "$work/replay$w.img" "$loop" "$cow" \
    "$work/check$w" "$work/uploads" > "$work/replay$w.out" 2>&1 &
  pids="$pids $!"
  w=$((w + 1))
done
rc=0
for pid in $pids; do
  wait "$pid" || rc=1
done
checked=0
failures=0
w=0
while [ $w -lt "$workers" ]; do
  sed 's/^/QVM-REPLAY /' "$work/replay$w.out"
  line=$(grep "^worker $w of $workers: " "$work/replay$w.out" | tail -n 1)
  [ -n "$line" ] || rc=1
  c=$(echo "$line" | sed -n 's/.*: \([0-9]*\) crash points checked, \([0-9]*\) failures$/\1/p')
  f=$(echo "$line" | sed -n 's/.*: \([0-9]*\) crash points checked, \([0-9]*\) failures$/\2/p')
  checked=$((checked + ${c:-0}))
  failures=$((failures + ${f:-0}))
  read -r loop cow < "$work/loops$w"
  losetup -d "$loop"
  losetup -d "$cow"
  rm -f "$work/replay$w.img" "$work/cow$w.img"
  w=$((w + 1))
done
say "replay took $(secs_since "$r0") s"
closing="replayed marks: $checked checked, $failures failures"
say "$closing"
{ [ $rc -eq 0 ] && [ "$failures" -eq 0 ] && [ "$checked" -gt 0 ]; } || fail "$closing"
result PASS ""
exit 0
