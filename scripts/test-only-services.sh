#!/usr/bin/env bash
# test-only-services.sh disable <package>... | check | list
# The packages only the tests need (scripts/install-deps.sh --tests) bring system services that run
# inside the test guest only: BlueZ, NetworkManager, wpa_supplicant, firewalld. Installed on a PC
# they would start at its next boot (firewalld would take over its firewall). So the packages the
# test set-up newly installed are recorded, and every service they bring is left disabled:
# - disable: records the packages, removes their units' enable links (systemctl --root, then any
#   link left; an upgrade of the package then leaves them disabled) and turns their init scripts'
#   start links into stop links; prints each unit it disabled;
# - check: fails, naming them, when a unit or init script of a recorded package that is still
#   installed is enabled (a link in /etc/systemd/system or a start link in /etc/rc[2-5].d);
# - list: the recorded packages.
# A package that was on the machine before the set-up is never recorded: its services stay as the
# machine had them. DPKG_ROOT (default: none) names another root file system to act on.
set -euo pipefail
root=${DPKG_ROOT:-}
record="$root/var/lib/harbo-install-deps/test-only-packages"

# The unit files and init scripts of the recorded packages still installed, one line
# "<package><TAB>unit|init<TAB><name>" each, from dpkg's lists of their files in one pass: a few
# processes per package and a link read per unit made the check take over a minute on a busy
# machine.
recorded_services() {
  local lists=() p list
  while IFS= read -r p; do
    for list in "$root/var/lib/dpkg/info/$p.list" "$root/var/lib/dpkg/info/$p":*.list; do
      [ -f "$list" ] && lists+=("$list")
    done
  done <"$record"
  [ ${#lists[@]} -gt 0 ] || return 0
  awk '
    FNR == 1 { package = FILENAME; sub(/.*\//, "", package); sub(/(:[^:]*)?\.list$/, "", package) }
    /^(\/usr)?\/lib\/systemd\/system\/[^\/]+\.(service|socket|timer|path)$/ { n = split($0, f, "/"); print package "\tunit\t" f[n] }
    /^\/etc\/init\.d\/[^\/]+$/ { n = split($0, f, "/"); print package "\tinit\t" f[n] }
  ' "${lists[@]}" | sort -u
}

# The links of /etc/systemd/system with their targets, read once (read_links; again after links
# were removed).
link_paths=()
link_targets=()
read_links() {
  local dir="$root/etc/systemd/system" path target
  link_paths=()
  link_targets=()
  [ -d "$dir" ] || return 0
  while IFS=$'\t' read -r path target; do
    link_paths+=("$path")
    link_targets+=("$target")
  done < <(find "$dir" -type l -printf '%p\t%l\n')
}
# enable_links <unit>: the links that enable it (into `found`): in a .wants or .requires folder
# under the unit's own name, or any link (an alias such as dbus-org.bluez.service) that leads to
# the unit file.
found=()
enable_links() {
  local unit=$1 i path target
  found=()
  for i in "${!link_paths[@]}"; do
    path=${link_paths[$i]}
    target=${link_targets[$i]}
    case "$path" in
      */*.wants/"$unit" | */*.requires/"$unit") found+=("$path") ;;
      *) if [ "${target##*/}" = "$unit" ] && [ "$target" != /dev/null ]; then found+=("$path"); fi ;;
    esac
  done
  return 0
}
start_links() {
  compgen -G "$root/etc/rc[2-5].d/S[0-9][0-9]$1" || true
}

case "${1:-}" in
  disable)
    shift
    mkdir -p "$(dirname "$record")"
    touch "$record"
    for p in "$@"; do grep -qxF "$p" "$record" || echo "$p" >>"$record"; done
    systemctl_root=()
    command -v systemctl >/dev/null 2>&1 && systemctl_root=(systemctl --root="${root:-/}" --quiet --no-reload)
    disabled=()
    read_links
    while IFS=$'\t' read -r p kind name; do
      if [ "$kind" = unit ]; then
        enable_links "$name"
        [ ${#found[@]} -gt 0 ] || continue
        [ ${#systemctl_root[@]} -eq 0 ] || "${systemctl_root[@]}" disable "$name" </dev/null 2>/dev/null || true
        # Whatever link systemctl left (an alias it did not know of, or no systemctl at all) goes
        # too. An upgrade of the package enables a unit again only when all of its links are still
        # there (deb-systemd-helper's "was-enabled"), so it stays disabled.
        read_links
        enable_links "$name"
        for link in "${found[@]}"; do rm -f "$link"; done
        read_links
        disabled+=("$name")
      else
        [ -n "$(start_links "$name")" ] || continue
        DPKG_ROOT="$root" update-rc.d "$name" disable </dev/null >/dev/null 2>&1 || true
        for link in $(start_links "$name"); do
          mv -f "$link" "$(dirname "$link")/K01$name"
        done
        disabled+=("$name (init script)")
      fi
    done < <(recorded_services)
    if [ ${#disabled[@]} -gt 0 ]; then
      echo "install-deps: left disabled, as they run only inside the test guest: ${disabled[*]}"
      echo "install-deps: to use one on this PC: sudo systemctl enable --now <unit>"
    fi
    ;;
  check)
    [ -f "$record" ] || { echo "test-only-services: no test-only package was newly installed here"; exit 0; }
    enabled=()
    read_links
    while IFS=$'\t' read -r p kind name; do
      if [ "$kind" = unit ]; then
        enable_links "$name"
        for link in "${found[@]}"; do enabled+=("$p: $name ($link)"); done
      else
        for link in $(start_links "$name"); do enabled+=("$p: $name ($link)"); done
      fi
    done < <(recorded_services)
    if [ ${#enabled[@]} -gt 0 ]; then
      echo "test-only-services: services of test-only packages are enabled on this machine:" >&2
      printf '  %s\n' "${enabled[@]}" >&2
      exit 1
    fi
    echo "test-only-services: no service of the $(wc -l <"$record") newly installed test-only packages is enabled"
    ;;
  list) [ -f "$record" ] && cat "$record" ;;
  *)
    echo "usage: test-only-services.sh disable <package>... | check | list" >&2
    exit 2
    ;;
esac
