#!/bin/busybox sh
# /init of the guest's initramfs: loads the virtio and 9p modules, puts a RAM overlay over the
# host's root file system (shared read-only) and the writable share of the run's folder on it,
# then hands over to the run's own set-up script there. Any failure powers the guest off at once,
# so the host sees the console and no status file rather than waiting for its time-out.
bb=/bin/busybox
fail() {
  echo "harbo-guest: initramfs: $*"
  $bb sync
  echo o >/proc/sysrq-trigger
  $bb sleep 60
}
$bb mkdir -p /proc /sys /dev /lower /ram /newroot
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs dev /dev
for m in $($bb cat /modules/order); do
  $bb insmod "/modules/$m.ko" || fail "insmod $m"
done
# The host's root: read-only; cache=loose keeps what was read (nothing changes it during a run).
$bb mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower ||
  fail "mount of the host's root"
$bb mount -t tmpfs -o size=1536m ram /ram
$bb mkdir -p /ram/upper /ram/work
$bb mount -t overlay -o lowerdir=/lower,upperdir=/ram/upper,workdir=/ram/work overlay /newroot ||
  fail "overlay"
$bb mkdir -p /newroot/mnt/harbo-out
$bb mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 harboout /newroot/mnt/harbo-out ||
  fail "mount of the run's folder"
[ -f /newroot/mnt/harbo-out/setup.sh ] || fail "no set-up script in the run's folder"
$bb mount --move /dev /newroot/dev
$bb umount /proc /sys
exec $bb switch_root /newroot /bin/sh /mnt/harbo-out/setup.sh
