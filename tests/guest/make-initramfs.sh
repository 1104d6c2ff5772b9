#!/usr/bin/env bash
# make-initramfs.sh <kernel release> <out.cpio.gz>: the guest's initramfs: busybox (static), the
# modules that reach the host's root over virtio-9p and lay a RAM overlay on it (in load order),
# and initramfs-init.sh as /init.
set -euo pipefail
release=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
modules=/lib/modules/$release
[ -f "$modules/modules.dep" ] || { echo "make-initramfs: no modules for $release" >&2; exit 2; }
# busybox-static's: the initramfs has no libraries.
busybox=/bin/busybox
[ -x "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 ||
  { echo "make-initramfs: no static busybox (busybox-static)" >&2; exit 2; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/modules"
cp "$busybox" "$root/bin/busybox"
cp "$here/initramfs-init.sh" "$root/init"
chmod 0755 "$root/init" "$root/bin/busybox"
order=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs fscache 9pnet
       9pnet_virtio 9p overlay)
for m in "${order[@]}"; do
  path=$(grep -E "(^|/)$m\.ko(\.[a-z]+)?:" "$modules/modules.dep" | cut -d: -f1)
  [ -n "$path" ] || { echo "make-initramfs: module $m is not in $release" >&2; exit 2; }
  case "$path" in
    *.ko) cp "$modules/$path" "$root/modules/$m.ko" ;;
    *.ko.xz) xz -dc "$modules/$path" >"$root/modules/$m.ko" ;;
    *.ko.zst) zstd -qdc "$modules/$path" >"$root/modules/$m.ko" ;;
    *.ko.gz) gzip -dc "$modules/$path" >"$root/modules/$m.ko" ;;
  esac
  echo "$m" >>"$root/modules/order"
done
(cd "$root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$out"
