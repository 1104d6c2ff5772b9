#!/bin/busybox sh
# /init of the guest's initramfs: loads the virtio and 9p modules, puts a RAM overlay over the
# host's root file system (shared read-only) and the writable share of the run's folder on it,
# then hands over to the host's systemd, which boots the guest's own target: the run's set-up
# script runs as its service (systemd/). Any failure powers the guest off at once,
# so the host sees the console and no status file rather than waiting for its time-out.
bb=/bin/busybox
# The host waits for this line to know that the guest runs at all (GuestMachine::kSignOfLife).
echo "harbo-guest: the initramfs runs"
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
[ -x /newroot/lib/systemd/systemd ] || fail "no systemd in the host's root"
# systemd boots the guest's own target (in the overlay's /etc: the host's files stay as they are):
# the host's enabled timers and early services are not the guest's, and its masked units never start.
units=/newroot/mnt/harbo-out/systemd
etc=/newroot/etc/systemd
$bb rm -rf $etc/system/timers.target.wants $etc/system/sysinit.target.wants $etc/system/default.target
$bb cp $units/harbo-guest.target $units/harbo-guest.service $etc/system/ || fail "the guest's units"
$bb ln -s harbo-guest.target $etc/system/default.target
for u in $($bb grep -v '^#' $units/masked); do
  $bb rm -f "$etc/system/$u"
  $bb ln -s /dev/null "$etc/system/$u"
done
$bb mkdir -p $etc/logind.conf.d
$bb cp $units/logind.conf $etc/logind.conf.d/harbo-guest.conf
# The host's /tmp and /var/tmp stay as they are: the build under test may be there.
$bb sh $units/keep-host-tmp.sh /lower /newroot/etc/tmpfiles.d || fail "the guest's tmpfiles rules"
$bb mount --move /dev /newroot/dev
$bb umount /proc /sys
exec $bb switch_root /newroot /lib/systemd/systemd
