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

# The unit files and init scripts a package installed, from dpkg's list of its files.
package_files() {
  local list
  for list in "$root/var/lib/dpkg/info/$1.list" "$root/var/lib/dpkg/info/$1":*.list; do
    [ -f "$list" ] && cat "$list"
  done
  return 0
}
units_of() {
  package_files "$1" | grep -E '^(/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer|path)$' |
    sed 's|.*/||' | sort -u
}
init_scripts_of() {
  package_files "$1" | grep -E '^/etc/init\.d/[^/]+$' | sed 's|.*/||' | sort -u
}
installed() {
  [ -f "$root/var/lib/dpkg/info/$1.list" ] || compgen -G "$root/var/lib/dpkg/info/$1:*.list" >/dev/null
}

# Links that enable a unit: in a .wants or .requires folder of /etc/systemd/system under the unit's
# own name, or any link there (an alias such as dbus-org.bluez.service) that leads to the unit file.
enable_links() {
  local unit=$1 dir="$root/etc/systemd/system" link target
  [ -d "$dir" ] || return 0
  while IFS= read -r link; do
    target=$(readlink "$link")
    case "$link" in
      */*.wants/"$unit" | */*.requires/"$unit") echo "$link" ;;
      *) [ "${target##*/}" = "$unit" ] && [ "$target" != /dev/null ] && echo "$link" ;;
    esac
  done < <(find "$dir" -type l)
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
    while IFS= read -r p; do
      installed "$p" || continue
      for unit in $(units_of "$p"); do
        [ -n "$(enable_links "$unit")" ] || continue
        [ ${#systemctl_root[@]} -eq 0 ] || "${systemctl_root[@]}" disable "$unit" </dev/null 2>/dev/null || true
        # Whatever link systemctl left (an alias it did not know of, or no systemctl at all) goes
        # too. An upgrade of the package enables a unit again only when all of its links are still
        # there (deb-systemd-helper's "was-enabled"), so it stays disabled.
        enable_links "$unit" | while IFS= read -r link; do rm -f "$link"; done
        disabled+=("$unit")
      done
      for script in $(init_scripts_of "$p"); do
        [ -n "$(start_links "$script")" ] || continue
        DPKG_ROOT="$root" update-rc.d "$script" disable </dev/null >/dev/null 2>&1 || true
        for link in $(start_links "$script"); do
          mv -f "$link" "$(dirname "$link")/K01$script"
        done
        disabled+=("$script (init script)")
      done
    done <"$record"
    if [ ${#disabled[@]} -gt 0 ]; then
      echo "install-deps: left disabled, as they run only inside the test guest: ${disabled[*]}"
      echo "install-deps: to use one on this PC: sudo systemctl enable --now <unit>"
    fi
    ;;
  check)
    [ -f "$record" ] || { echo "test-only-services: no test-only package was newly installed here"; exit 0; }
    enabled=()
    while IFS= read -r p; do
      installed "$p" || continue
      for unit in $(units_of "$p"); do
        while IFS= read -r link; do enabled+=("$p: $unit ($link)"); done < <(enable_links "$unit")
      done
      for script in $(init_scripts_of "$p"); do
        for link in $(start_links "$script"); do enabled+=("$p: $script ($link)"); done
      done
    done <"$record"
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
