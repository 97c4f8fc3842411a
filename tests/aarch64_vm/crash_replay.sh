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
# each state (see tests/aarch64_vm/crash_replay.cc).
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
# Rounds of those uploads, with the log work after the first two.
rounds=${QVM_REPLAY_ROUNDS:-6}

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
# Few inodes keep each check's fsck short; the device's folders hold few files.
/usr/sbin/mke2fs -t ext4 -q -F -N 1024 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 "$dev" > "$work/mkfs.log" 2>&1 ||
  fail "mke2fs -t ext4"
mount -t ext4 "$dev" "$work/mnt" || fail "mount ext4"
# The device's folders, as its image has them (and qorn_sandbox makes them).
mkdir -p "$work/mnt/www/images" "$work/mnt/qorn"
mount -o bind "$work/mnt/www" /var/www || fail "bind /var/www"
mount -o bind "$work/mnt/qorn" /qorn || fail "bind /qorn"
mark "ready"

# The device's web stack, as scripts/device-stack.sh starts it.
sed -e "s#@PORT@#$port#" -e "s#@LOADPICTURE@#$bin/loadpicture#" -e "s#@SOCKET@#$work/loadpicture.sock#" \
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

n=0
upload() {  # type picture
  n=$((n + 1))
  mime=image/jpeg
  [ "$1" = bmp ] && mime=image/bmp
  echo "$1 $2" >> "$work/uploads"
  code=$(curl -s -o "$work/reply" -w '%{http_code}' -F "file=@$2;type=$mime" "$url/cgi/loadpicture.cgi")
  { [ "$code" = 200 ] && grep -q '"STATUS":"OK"' "$work/reply"; } ||
    fail "upload $n ($2): HTTP $code, $(head -c 200 "$work/reply")"
  mark "answered-$n"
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
round=1
while [ $round -le "$rounds" ]; do
  say "round $round of $rounds: $((2 * pictures)) uploads"
  i=1
  while [ $i -le $pictures ]; do
    upload jpg "$work/pictures/$i.jpg"
    upload bmp "$work/pictures/$i.bmp"
    i=$((i + 1))
  done
  # Between rounds: the ring moves on, a full debug log is saved into it
  # (into a free slot, then into one the ring wrote before), the Parlowire
  # log is moved aside (once onto a new name, then over the old copy).
  say "round $round of $rounds: log work"
  if [ $round -le 2 ]; then
    "$bin/qorn_crash_writer" events 2>> "$work/writer.log" || fail "event ring rotation"
    rotations=$((rotations + 1))
    save_debug_log
    "$bin/qorn_crash_writer" parlowire 2>> "$work/writer.log" || fail "Parlowire move"
    moves=$((moves + 1))
  fi
  round=$((round + 1))
done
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

dd if=/dev/zero of="$work/replay.img" bs=1M count=0 seek=$fs_mib 2>/dev/null || fail "replay image"
dd if=/dev/zero of="$work/cow.img" bs=1M count=0 seek=$cow_mib 2>/dev/null || fail "scratch image"
{ replay_loop=$(losetup -f) && losetup "$replay_loop" "$work/replay.img"; } || fail "losetup replay"
{ cow_loop=$(losetup -f) && losetup "$cow_loop" "$work/cow.img"; } || fail "losetup scratch"
say "replaying"
r0=$(cut -d' ' -f1 /proc/uptime)
"$bin/qorn_crash_replay" /dev/vda "$work/replay.img" "$replay_loop" "$cow_loop" "$work/check" \
  "$work/uploads" > "$work/replay.out" 2>&1
rc=$?
sed 's/^/QVM-REPLAY /' "$work/replay.out"
say "replay took $(secs_since "$r0") s"
losetup -d "$replay_loop"
losetup -d "$cow_loop"
rm -f "$work/replay.img" "$work/cow.img"
closing=$(grep '^replayed marks: ' "$work/replay.out" | tail -n 1)
[ $rc -eq 0 ] || fail "${closing:-qorn_crash_replay exited with $rc}"
result PASS ""
exit 0
