#!/usr/bin/env bash
# test-only-services.sh disable <package>... | check | list
# The packages only the tests need (scripts/install-deps.sh --tests) bring system services that run
# inside the test guest only: BlueZ, NetworkManager, wpa_supplicant, firewalld. Installed on a PC
# they would start at its next boot (firewalld would take over its firewall). So the packages the
# test set-up newly installed are recorded, and every service they bring is left disabled:
# - disable: the packages this run of the set-up newly installed: records them, removes their
#   units' enable links (systemctl --root, then any link left; an upgrade of the package then
#   leaves them disabled) and turns their init scripts' start links into stop links; prints each
#   unit it disabled. It acts on no other package: the record first lets go of each package the
#   user removed since, and of each whose service the user enabled since (an enable or start link
#   made after the record was last written; the script's own hint tells how), which stays enabled;
# - check: fails, naming them, when a unit or init script of a recorded package that is still
#   installed is enabled by a link the set-up left (one older than the record); one the user
#   enabled since is named as such and left as it is;
# - list: the recorded packages.
# A package that was on the machine before the set-up is never recorded: its services stay as the
# machine had them. DPKG_ROOT (default: none) names another root file system to act on.
set -euo pipefail
root=${DPKG_ROOT:-}
record="$root/var/lib/harbo-install-deps/test-only-packages"

# The services the packages named on standard input installed, from dpkg's lists of their files:
# one "<package> unit <unit>" or "<package> init <init script>" a line (one pass over all lists).
services_of() {
  local p list lists=()
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    for list in "$root/var/lib/dpkg/info/$p.list" "$root/var/lib/dpkg/info/$p":*.list; do
      [ -f "$list" ] && lists+=("$list")
    done
  done
  [ ${#lists[@]} -gt 0 ] || return 0
  awk 'FNR == 1 { p = FILENAME; sub(/.*\//, "", p); sub(/\.list$/, "", p); sub(/:.*/, "", p) }
       /^(\/usr)?\/lib\/systemd\/system\/[^\/]+\.(service|socket|timer|path)$/ { n = $0; sub(/.*\//, "", n); print p, "unit", n }
       /^\/etc\/init\.d\/[^\/]+$/ { n = $0; sub(/.*\//, "", n); print p, "init", n }' "${lists[@]}" | sort -u
}
installed() {
  [ -f "$root/var/lib/dpkg/info/$1.list" ] || compgen -G "$root/var/lib/dpkg/info/$1:*.list" >/dev/null
}

# Links that enable a unit: in a .wants or .requires folder of /etc/systemd/system under the unit's
# own name, or any link there (an alias such as dbus-org.bluez.service) that leads to the unit file.
enable_links() {
  local unit=$1 dir="$root/etc/systemd/system" link target
  [ -d "$dir" ] || return 0
  while IFS=$'\t' read -r link target; do
    case "$link" in
      */*.wants/"$unit" | */*.requires/"$unit") echo "$link" ;;
      *) [ "${target##*/}" = "$unit" ] && [ "$target" != /dev/null ] && echo "$link" ;;
    esac
  done < <(find "$dir" -type l -printf '%p\t%l\n')
  return 0
}
start_links() {
  compgen -G "$root/etc/rc[2-5].d/S[0-9][0-9]$1" || true
}
# What enables the services of the packages on standard input now: "<package> <service> <link>" a line.
enabled_of() {
  local p kind name link
  services_of | while read -r p kind name; do
    if [ "$kind" = unit ]; then
      enable_links "$name" | while IFS= read -r link; do echo "$p $name $link"; done
    else
      for link in $(start_links "$name"); do echo "$p $name $link"; done
    fi
  done
  return 0
}
# A link made (or renamed, as update-rc.d's enable does) after the record was last written: the
# set-up had left every service of a recorded package disabled by then, so the user enabled it.
made_since_record() {
  [ -n "$(find "$1" -maxdepth 0 -cnewer "$record" 2>/dev/null)" ]
}

case "${1:-}" in
  disable)
    shift
    mkdir -p "$(dirname "$record")"
    touch -a "$record"
    # The record keeps a package while it is installed and the user has enabled none of its
    # services; this run's packages join it.
    mapfile -t let_go < <(enabled_of <"$record" | while read -r p what link; do
      made_since_record "$link" && echo "$p $what"
    done | sort -u)
    for line in "${let_go[@]}"; do
      echo "install-deps: ${line#* } was enabled on this PC since the set-up; left enabled" \
           "(${line%% *} is no longer treated as test-only)"
    done
    kept=$(mktemp "$record.XXXXXX")
    trap 'rm -f "$kept"' EXIT
    while IFS= read -r p; do
      installed "$p" || continue
      printf '%s\n' "${let_go[@]}" | cut -d ' ' -f 1 | grep -qxF "$p" && continue
      echo "$p"
    done <"$record" >"$kept"
    for p in "$@"; do grep -qxF "$p" "$kept" || echo "$p" >>"$kept"; done
    systemctl_root=()
    command -v systemctl >/dev/null 2>&1 && systemctl_root=(systemctl --root="${root:-/}" --quiet --no-reload)
    disabled=()
    while read -r p kind name; do
      if [ "$kind" = unit ]; then
        [ -n "$(enable_links "$name")" ] || continue
        [ ${#systemctl_root[@]} -eq 0 ] || "${systemctl_root[@]}" disable "$name" </dev/null 2>/dev/null || true
        # Whatever link systemctl left (an alias it did not know of, or no systemctl at all) goes
        # too. An upgrade of the package enables a unit again only when all of its links are still
        # there (deb-systemd-helper's "was-enabled"), so it stays disabled.
        enable_links "$name" | while IFS= read -r link; do rm -f "$link"; done
        disabled+=("$name")
      else
        [ -n "$(start_links "$name")" ] || continue
        DPKG_ROOT="$root" update-rc.d "$name" disable </dev/null >/dev/null 2>&1 || true
        for link in $(start_links "$name"); do
          mv -f "$link" "$(dirname "$link")/K01$name"
        done
        disabled+=("$name (init script)")
      fi
    done < <(printf '%s\n' "$@" | services_of)
    # Written last: every link made after it is the user's.
    chmod 0644 "$kept"
    touch "$kept"
    mv -f "$kept" "$record"
    if [ ${#disabled[@]} -gt 0 ]; then
      echo "install-deps: left disabled, as they run only inside the test guest: ${disabled[*]}"
      echo "install-deps: to use one on this PC: sudo systemctl enable --now <unit>"
    fi
    ;;
  check)
    [ -f "$record" ] || { echo "test-only-services: no test-only package was newly installed here"; exit 0; }
    enabled=()
    users=()
    while read -r p what link; do
      if made_since_record "$link"; then users+=("$p: $what ($link)"); else enabled+=("$p: $what ($link)"); fi
    done < <(enabled_of <"$record")
    if [ ${#users[@]} -gt 0 ]; then
      echo "test-only-services: enabled on this PC since the set-up, and left so:"
      printf '  %s\n' "${users[@]}"
    fi
    if [ ${#enabled[@]} -gt 0 ]; then
      echo "test-only-services: services of test-only packages are enabled on this machine:" >&2
      printf '  %s\n' "${enabled[@]}" >&2
      exit 1
    fi
    echo "test-only-services: no service of the $(wc -l <"$record") newly installed test-only packages is enabled by the set-up"
    ;;
  list) [ -f "$record" ] && cat "$record" ;;
  *)
    echo "usage: test-only-services.sh disable <package>... | check | list" >&2
    exit 2
    ;;
esac
