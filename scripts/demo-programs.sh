# shellcheck shell=bash
# demo-programs.sh, sourced from the checkout's top by scripts/demo-run.sh and scripts/demo-seed.sh:
# the programs of the build they run (HARBO_BUILD_DIR, default build/normal) run with this
# account's rights, so each is judged before it runs or is copied for the service to run. One that
# an account other than this one and root could change or choose (its file, a folder or a link on
# its way) is refused in one line naming it and the account at fault, and the script ends (exit 1)
# before it starts anything. Sets `build` (the build's folder, absolute, its links kept so that they
# are judged) and `demo_tool` (harbo-demo), and defines `judge_programs FILE...` (harbo-demo program).
#
# harbo-demo judges the build's programs (harbo-demo program), but it cannot judge itself: one that
# another account put there would pass itself. So harbo-demo is judged here first, by the same
# rule as far as the shell's tools read it: every name on its path looked at as it stands, a link
# judged by its owner and its target walked in its place; every folder belongs to root or this
# account and nobody else may write it unless it is sticky; the file is a plain file of root's or
# this account's that nobody else may write. A group may write where it is its owner's private one
# (the owner's primary group, no other account's, nobody else listed on any line of it or of its
# shadow entry where this account may read that, no password). An ACL whose mask lets write is
# refused here, whatever its entries say: the shell has no tool to read them. What running it loads
# (its run path's folders and libraries, read with readelf) is judged by the same rule.

build="$(realpath -ms -- "${HARBO_BUILD_DIR:-build/normal}")"
demo_tool="$build/tools/harbo-demo/harbo-demo"
demo_me=$(id -u)

# Whether the account is root or this one.
demo_ours() { [ "$1" = 0 ] || [ "$1" = "$demo_me" ]; }

# Whether the group $1 is the private group of the account $2.
demo_private_group() {
  local gid=$1 uid=$2 name names g line
  name=$(getent passwd "$uid" | awk -F: -v g="$gid" '$4 == g { print $1; exit }')
  [ -n "$name" ] || return 1
  getent passwd | awk -F: -v g="$gid" -v u="$uid" '$4 == g && $3 != u { o = 1 } END { exit o }' || return 1
  names=$(getent group | awk -F: -v g="$gid" -v n="$name" '
    $3 == g { print $1; seen = 1
              if ($2 != "" && $2 != "x" && $2 !~ /^[!*]/) o = 1
              k = split($4, m, ","); for (i = 1; i <= k; i++) if (m[i] != n) o = 1 }
    END { exit !seen || o }') || return 1
  for g in $names; do
    line=$(getent gshadow "$g" 2>/dev/null) || continue
    awk -F: -v n="$name" '
      { if ($2 != "" && $2 != "x" && $2 !~ /^[!*]/) o = 1
        for (f = 3; f <= 4; f++) { k = split($f, m, ","); for (i = 1; i <= k; i++) if (m[i] != n) o = 1 } }
      END { exit o }' <<<"$line" || return 1
  done
}

# Why an account other than its owner, root and this one may write the file or folder $1 (owner $2,
# group $3, mode $4 in octal); nothing when none may.
demo_writers() {
  local mode=$((8#$4))
  if ((mode & 2)); then
    printf 'every account can write it (mode %04o)' $((mode & 07777))
  elif ((mode & 020)); then
    # ls marks a file that has an ACL with a "+" after its mode; no other tool at hand tells it.
    # shellcheck disable=SC2012
    if [ "$(ls -ld -- "$1" | cut -c11)" = + ]; then
      echo "its ACL may let another account write it (its mask lets write)"
    elif ! demo_private_group "$3" "$2"; then
      echo "its group (gid $3) can write it and is not the private group of its owner (uid $2)"
    fi
  fi
}

# The real path that the walk of the absolute path $1 reaches, after a "+"; or why it is not one
# that only root and this account can change. $2: "file" (a plain file that nobody else may write)
# or "folder" (a folder that nobody else may write, sticky or not: what is put in it is loaded).
demo_walk() {
  local names at=/ next uid gid mode kind target links=0 why
  read -r uid gid mode kind < <(stat -c '%u %g %a %F' -- /)
  why=$(demo_writers / "$uid" "$gid" "$mode")
  if ! demo_ours "$uid"; then echo "/: it belongs to another account (uid $uid)"; return; fi
  if [ -n "$why" ] && ((!(8#$mode & 01000))); then echo "/: $why, and it is not sticky"; return; fi
  IFS=/ read -r -a names <<<"${1#/}"
  while [ ${#names[@]} -gt 0 ]; do
    local name=${names[0]}
    names=("${names[@]:1}")
    case $name in
      '' | .) continue ;;
      ..) at=$(dirname -- "$at"); continue ;;
    esac
    next=${at%/}/$name
    if ! read -r uid gid mode kind < <(stat -c '%u %g %a %F' -- "$next" 2>/dev/null); then
      echo "$next: no such file or folder"; return
    fi
    if [ "$kind" = "symbolic link" ]; then
      # One planted in a shared folder would send the path wherever its maker likes.
      if ! demo_ours "$uid"; then echo "$next: a link of another account (uid $uid)"; return; fi
      if ((++links > 40)); then echo "$1: too many links"; return; fi
      target=$(readlink -- "$next")
      local parts
      IFS=/ read -r -a parts <<<"${target#/}"
      names=("${parts[@]}" "${names[@]}")
      [ "${target#/}" = "$target" ] || at=/
      continue
    fi
    why=$(demo_writers "$next" "$uid" "$gid" "$mode")
    if [ ${#names[@]} -gt 0 ] || [ "$2" = folder ]; then
      [ "$kind" = directory ] || { echo "$next: not a folder"; return; }
      if ! demo_ours "$uid"; then echo "$next: it belongs to another account (uid $uid)"; return; fi
      if [ ${#names[@]} -eq 0 ] && [ -n "$why" ]; then echo "$next: $why"; return; fi
      if [ -n "$why" ] && ((!(8#$mode & 01000))); then echo "$next: $why, and it is not sticky"; return; fi
      at=$next
      continue
    fi
    if ! demo_ours "$uid"; then echo "$next: a file of another account (uid $uid)"; return; fi
    case $kind in regular*) ;; *) echo "$next: not a plain file"; return ;; esac
    if [ -n "$why" ]; then echo "$next: $why"; else echo "+$next"; fi
    return
  done
  if [ "$2" = folder ]; then echo "+$at"; else echo "$1: names no file"; fi
}

# What running a program loads is judged with it, as harbo-demo program judges it: a "#!" line's
# interpreter (and that one's own, as deep as the kernel goes); for an ELF program (read with
# readelf), its loader, every folder of its run path ($ORIGIN put as the folder of the file that
# names it) as a folder nobody else may write, and each needed library found in one of those
# folders, with its own run path in turn. Libraries the loader finds elsewhere are the system's.
demo_seen=() demo_runpath=()

# Why the file at $1 is refused, with $2 after a refusal of its own (for what it is loaded); then
# what it loads ($3: "program", run by the kernel, or "library"; $4: its $ORIGIN, else its real
# folder; $5: the interpreters above it). Nothing when none is.
demo_judged() {
  local r
  r=$(demo_walk "$1" file)
  case $r in +*) ;; *) echo "$r$2"; return ;; esac
  demo_loads_refused "${r#+}" "$3" "${4:-$(dirname -- "${r#+}")}" "${5:-0}"
}

demo_loads_refused() {
  local file=$1 kind=$2 origin=$3 depth=$4 seen line interp entries entry folder lib why r dyn
  for seen in "${demo_seen[@]}"; do [ "$seen" = "$file" ] && return; done
  if [ ${#demo_seen[@]} -ge 256 ]; then echo "$file: loads more than 256 files"; return; fi
  demo_seen+=("$file")
  if [ "$kind" = program ] && [ "$(head -c 2 -- "$file")" = '#!' ]; then
    line=$(head -c 256 -- "$file" | head -n 1)
    read -r interp _ <<<"${line#??}"
    [ -n "$interp" ] || return 0
    case $interp in
      /*) ;;
      *) echo "$interp: not an absolute path, so the working folder chooses it (the interpreter of $file)"; return ;;
    esac
    if ((depth >= 5)); then echo "$file: more interpreters than the kernel runs"; return; fi
    demo_judged "$interp" " (the interpreter of $file)" program "" $((depth + 1))
    return
  fi
  [ "$(head -c 4 -- "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || return 0
  if [ "$kind" = program ]; then
    interp=$(LC_ALL=C readelf -lW -- "$file" 2>/dev/null | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
    if [ -n "$interp" ]; then
      why=$(demo_judged "$interp" " (the loader of $file)" library)
      if [ -n "$why" ]; then echo "$why"; return; fi
    fi
  fi
  if ! dyn=$(LC_ALL=C readelf -dW -- "$file" 2>&1); then
    echo "$file: its ELF headers cannot be read to tell what it loads"; return
  fi
  # An empty entry is one too: the loader reads it as the working folder.
  while IFS= read -r entries; do
    IFS=: read -r -a entry <<<"$entries:"
    for folder in "${entry[@]}"; do
      folder=${folder//'${ORIGIN}'/$origin}
      folder=${folder//'$ORIGIN'/$origin}
      case $folder in
        /*) [[ $folder == *'$'* ]] && folder= ;;
        *) folder= ;;
      esac
      if [ -z "$folder" ]; then echo "$entries: a run path folder that names no fixed folder (in the run path of $file)"; return; fi
      r=$(demo_walk "$folder" folder)
      case $r in +*) ;; *) echo "$r (in the run path of $file)"; return ;; esac
      demo_runpath+=("${r#+}")
    done
  done < <(sed -n 's/.*(R\(UN\)\{0,1\}PATH) *Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\3/p' <<<"$dyn")
  while IFS= read -r lib; do
    case $lib in
      /*) why=$(demo_judged "$lib" " (a library $file needs)" library); [ -z "$why" ] || { echo "$why"; return; }; continue ;;
      */*) echo "$lib: not an absolute path, so the working folder chooses it (a library $file needs)"; return ;;
    esac
    for folder in "${demo_runpath[@]}"; do
      [ -e "$folder/$lib" ] || [ -L "$folder/$lib" ] || continue
      why=$(demo_judged "$folder/$lib" " (a library $file needs)" library "$folder")
      [ -z "$why" ] || { echo "$why"; return; }
      break
    done
  done < <(sed -n 's/.*(NEEDED) *Shared library: \[\(.*\)\]$/\1/p' <<<"$dyn")
}

# Why the program at $1 (an absolute path) is not one that only root and this account can change,
# or loads what another account could change or choose; nothing when it is.
demo_program_refused() { demo_judged "$1" "" program; }

demo_refused=$(demo_program_refused "$demo_tool")
if [ -n "$demo_refused" ]; then
  echo "run.sh: the program $demo_tool is not run: $demo_refused (only this account and root may change it and its" \
    "folders)" >&2
  exit 1
fi

# Refuses (exit 1, harbo-demo's line) the first of the files that this account should not run.
judge_programs() { "$demo_tool" program "$@" || exit 1; }
