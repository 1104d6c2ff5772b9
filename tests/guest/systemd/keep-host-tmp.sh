#!/bin/sh
# keep-host-tmp.sh <host root> <tmpfiles.d folder>: the test guest keeps the host's /tmp and /var/tmp
# as the host has them. The build under test may be in either (the job runs its programs by their
# host paths), and the guest's systemd-tmpfiles-setup.service (--create --remove --boot) would empty
# them in the guest's overlay by the host's own rules (Debian's tmp.conf: "D /tmp").
# For each tmpfiles.d file of the host's that systemd reads (the first of its name in /etc,
# /usr/local/lib, /usr/lib, /lib) with a rule that removes or changes what is in /tmp, /var/tmp or
# below, a file of the same name goes into the folder given (the guest's /etc/tmpfiles.d, where it
# takes the host's file's place) without that: "D" becomes "d" (the folder is still made, not
# emptied), and the rules that remove, empty, replace or change recursively what is there ("R",
# "r", "F", "Z", "A", "H", "T", and any with "+" or "=") are left out. Runs under busybox's sh (the
# guest's initramfs) as under the host's.
set -eu
root=$1
out=$2
mkdir -p "$out"
seen=" "
for dir in /etc /usr/local/lib /usr/lib /lib; do
  for f in "$root$dir"/tmpfiles.d/*.conf; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    name=${f##*/}
    case "$seen" in *" $name "*) continue ;; esac
    seen="$seen$name "
    # A link is read in the host's root (a masked file links to /dev/null: no rules).
    hops=0
    while [ -L "$f" ] && [ "$hops" -lt 8 ]; do
      target=$(readlink "$f")
      case "$target" in /*) f=$root$target ;; *) f=${f%/*}/$target ;; esac
      hops=$((hops + 1))
    done
    [ -f "$f" ] || continue
    if awk '
      $1 !~ /^#/ && NF >= 2 {
        path = $2
        sub(/^"/, "", path)
        if (path ~ /^(\/tmp|\/var\/tmp|%T|%V)(\/|$)/) {
          if ($1 ~ /^[RrFZAHT]/ || $1 ~ /[+=]/) {
            print "# the test guest keeps the host'"'"'s /tmp and /var/tmp: " $0
            changed = 1
            next
          }
          if ($1 ~ /^D/) {
            sub(/D/, "d")
            changed = 1
          }
        }
      }
      { print }
      END { exit changed ? 0 : 1 }' "$f" >"$out/$name.new"; then
      mv "$out/$name.new" "$out/$name"
    else
      rm -f "$out/$name.new"
    fi
  done
done
