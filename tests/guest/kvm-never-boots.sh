#!/bin/sh
# A stand-in for the guest's emulator on a machine whose KVM does not run guests: under KVM it
# prints what the firmware prints and then nothing, as such a machine's QEMU does; under any other
# accelerator it is the emulator itself (HARBO_GUEST_REAL_QEMU, else Debian's). Named by
# HARBO_GUEST_QEMU, with HARBO_GUEST_ACCEL=kvm:tcg, it shows the guest passing over KVM for TCG on
# a machine that has no KVM at all.
for arg in "$@"; do
  case "$arg" in
    *accel=kvm*)
      printf 'firmware: version 0.0-stand-in\r\nBooting from ROM...\r\n'
      # Killed by the harness once it gave up waiting; bounded all the same.
      exec sleep 3600
      ;;
  esac
done
exec "${HARBO_GUEST_REAL_QEMU:-/usr/bin/qemu-system-x86_64}" "$@"
