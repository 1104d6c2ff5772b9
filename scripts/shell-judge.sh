# shellcheck shell=bash
# shell-judge.sh, sourced by scripts/demo-programs.sh: the shell's judge of the one program that
# judges all the others. The demo's programs run with this account's rights, so each is judged
# before it runs by harbo-judge (tools/harbo-judge), the platform's own rule: everything the
# kernel and the loader would load, and every place the loader would look. harbo-judge cannot vouch
# for itself, so the shell judges it first, by a rule small enough to hold whole and that refuses
# whatever it does not read:
# - the walk to the file: every name on its path looked at as it stands, a link judged by its owner
#   and its target walked in its place; every folder belongs to root or this account and nobody
#   else may write it unless it is sticky; the file is a plain file of root's or this account's
#   that nobody else may write. A group may write where it is its owner's private one (the owner's
#   primary group, no other account's, nobody else listed on any line of it or of its shadow entry
#   where this account may read that, no password). An ACL whose mask lets write is refused here,
#   whatever its entries say: the shell has no tool to read them;
# - the file is a 64-bit little-endian ELF program of this machine (the shell's own), read with od
#   as the kernel and the loader read it: its PT_INTERP loader, judged by the same walk; its dynamic
#   table where PT_DYNAMIC puts it in memory, holding only entries that load nothing, and libraries
#   needed by a plain name. A run path, an audit or filter library, a name with a folder or a
#   token, a "#!" line, another machine's program and /etc/ld.so.preload are not read: refused;
# - where the loader finds those libraries, asked of the loader itself (its "--list" mode, which maps
#   them without running their code, telling each place it looks with LD_DEBUG=libs): its cache and
#   every file it tries are judged by the walk as the program is, and every folder it searches as a
#   folder nobody else may write, sticky or not (one still to be made, by the deepest folder of its
#   path that exists). A library the loader does not find is refused too.
# The loader's variables (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT) are taken from harbo-judge's own
# run and handed to it to judge the others with (shell_judge_run).
# Defines shell_judge_refused FILE and shell_judge_run JUDGE FILE..., and the shell_judge_* variables
# they keep what they looked at in; changes nothing else.

shell_judge_me=$(id -u)

# Whether the account is root or this one.
shell_judge_ours() { [ "$1" = 0 ] || [ "$1" = "$shell_judge_me" ]; }

# Whether the group $1 is the private group of the account $2.
shell_judge_private_group() {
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

# What `stat` says of each path met (owner, group, mode, kind; "missing"), and where each link
# leads: asked once a judge, since the folders of one library are those of the next (a judge that
# starts hundreds of processes takes seconds on a busy machine).
declare -gA shell_judge_stats=() shell_judge_links=()

# Sets uid, gid, mode and kind (the caller's) to what `stat` says of the path $1; fails where it
# names nothing.
shell_judge_stat() {
  local line=${shell_judge_stats[$1]-}
  if [ -z "$line" ]; then
    line=$(stat -c '%u %g %a %F' -- "$1" 2>/dev/null) || line=missing
    shell_judge_stats[$1]=$line
  fi
  [ "$line" != missing ] || return 1
  read -r uid gid mode kind <<<"$line"
}

# Sets shell_judge_w to why an account other than its owner, root and this one may write the file
# or folder $1 (owner $2, group $3, mode $4 in octal); empty when none may.
shell_judge_writers() {
  local mode=$((8#$4))
  shell_judge_w=
  if ((mode & 2)); then
    shell_judge_w=$(printf 'every account can write it (mode %04o)' $((mode & 07777)))
  elif ((mode & 020)); then
    # ls marks a file that has an ACL with a "+" after its mode; no other tool at hand tells it.
    # shellcheck disable=SC2012
    if [ "$(ls -ld -- "$1" | cut -c11)" = + ]; then
      shell_judge_w="its ACL may let another account write it (its mask lets write)"
    elif ! shell_judge_private_group "$3" "$2"; then
      shell_judge_w="its group (gid $3) can write it and is not the private group of its owner (uid $2)"
    fi
  fi
}

# Sets shell_judge_r to the real path that the walk of the absolute path $1 reaches, after a "+";
# or to why it is not one that only root and this account can change. $1 names a plain file that
# nobody else may write, or with $2 "folder", a folder that nobody else may write, sticky or not.
shell_judge_walk() {
  local names at=/ next uid gid mode kind target links=0 why last=${2:-file} name more
  shell_judge_stat /
  shell_judge_writers / "$uid" "$gid" "$mode"
  why=$shell_judge_w
  if ! shell_judge_ours "$uid"; then shell_judge_r="/: it belongs to another account (uid $uid)"; return; fi
  if [ -n "$why" ] && ((!(8#$mode & 01000))); then shell_judge_r="/: $why, and it is not sticky"; return; fi
  case $1 in /*) ;; *) shell_judge_r="$1: not an absolute path"; return ;; esac
  IFS=/ read -r -a names <<<"${1#/}"
  while [ ${#names[@]} -gt 0 ]; do
    name=${names[0]}
    names=("${names[@]:1}")
    case $name in
      '' | .) continue ;;
      ..) at=${at%/*}; at=${at:-/}; continue ;;
    esac
    next=${at%/}/$name
    if ! shell_judge_stat "$next"; then shell_judge_r="$next: no such file or folder"; return; fi
    if [ "$kind" = "symbolic link" ]; then
      # One planted in a shared folder would send the path wherever its maker likes.
      if ! shell_judge_ours "$uid"; then shell_judge_r="$next: a link of another account (uid $uid)"; return; fi
      if ((++links > 40)); then shell_judge_r="$1: too many links"; return; fi
      if [ -z "${shell_judge_links[$next]+x}" ]; then shell_judge_links[$next]=$(readlink -- "$next"); fi
      target=${shell_judge_links[$next]}
      local parts
      IFS=/ read -r -a parts <<<"${target#/}"
      names=("${parts[@]}" "${names[@]}")
      [ "${target#/}" = "$target" ] || at=/
      continue
    fi
    shell_judge_writers "$next" "$uid" "$gid" "$mode"
    why=$shell_judge_w
    more=0
    for name in "${names[@]}"; do case $name in '' | .) ;; *) more=1 ;; esac; done
    if [ "$more" = 0 ] && [ "$last" = folder ]; then
      [ "$kind" = directory ] || { shell_judge_r="$next: not a folder"; return; }
      if ! shell_judge_ours "$uid"; then shell_judge_r="$next: it belongs to another account (uid $uid)"; return; fi
      if [ -n "$why" ]; then shell_judge_r="$next: $why"; else shell_judge_r="+$next"; fi
      return
    fi
    if [ "$more" = 1 ]; then
      [ "$kind" = directory ] || { shell_judge_r="$next: not a folder"; return; }
      if ! shell_judge_ours "$uid"; then shell_judge_r="$next: it belongs to another account (uid $uid)"; return; fi
      if [ -n "$why" ] && ((!(8#$mode & 01000))); then shell_judge_r="$next: $why, and it is not sticky"; return; fi
      at=$next
      continue
    fi
    if ! shell_judge_ours "$uid"; then shell_judge_r="$next: a file of another account (uid $uid)"; return; fi
    case $kind in regular*) ;; *) shell_judge_r="$next: not a plain file"; return ;; esac
    if [ -n "$why" ]; then shell_judge_r="$next: $why"; else shell_judge_r="+$next"; fi
    return
  done
  if [ "$last" = folder ]; then
    # The walk ended at the root, or at "..": the folder held.
    shell_judge_stat "$at"
    shell_judge_writers "$at" "$uid" "$gid" "$mode"
    if ! shell_judge_ours "$uid"; then shell_judge_r="$at: it belongs to another account (uid $uid)"; return; fi
    if [ -n "$shell_judge_w" ]; then shell_judge_r="$at: $shell_judge_w"; else shell_judge_r="+$at"; fi
    return
  fi
  shell_judge_r="$1: names no file"
}

# Sets shell_judge_r to why the folder $1 (an absolute path), which the loader searches, is one
# another account could put a library in; empty when it is not. One still to be made is judged by
# the deepest folder of its path that exists; a link that leads nowhere could be made to lead
# anywhere.
shell_judge_search_folder() {
  local at=$1
  while [ ! -e "$at" ]; do
    if [ -L "$at" ]; then shell_judge_r="$at: a link that leads to no folder"; return; fi
    case ${at##*/} in ..) shell_judge_r="$at: a missing folder named through \"..\""; return ;; esac
    at=${at%/*}
    at=${at:-/}
  done
  shell_judge_walk "$at" folder
  case $shell_judge_r in +*) shell_judge_r= ;; esac
}

# Why the libraries the loader would load for the program $1 (its loader $2, both judged by the
# walk) are not the system's own; nothing when they are. The loader is asked where it looks and what
# it takes, with none of the loader's variables (harbo-judge runs without them), and within a
# bound: its cache and every file it tries are judged by the walk, every folder it searches as one
# nobody else may write.
shell_judge_loaded() {
  local file=$1 loader=$2 said line place r folders folder
  # The same folders and files come up for library after library: each is judged once.
  local -A judged=()
  if ! said=$(env -i LD_DEBUG=libs timeout -k 5 60 "$loader" --list "$file" 2>&1); then
    echo "$file: its loader $loader did not tell where it finds its libraries (${said##*$'\n'})"
    return
  fi
  while IFS= read -r line; do
    case $line in
      *"=> not found"*) echo "$file: the loader does not find ${line%% =>*}" | tr -d '\t'; return ;;
      *" search cache="*)
        place=${line#*search cache=}
        [ -z "${judged[$place]+x}" ] || continue
        judged[$place]=1
        shell_judge_walk "$place"
        r=$shell_judge_r
        case $r in +*) ;; *) echo "$r (the loader's cache, for $file)"; return ;; esac ;;
      *" search path="*)
        place=${line#*search path=}
        place=${place%%$'\t'*}
        IFS=: read -r -a folders <<<"$place"
        for folder in "${folders[@]}"; do
          case $folder in /*) ;; *) echo "$folder: not an absolute path, so the working folder chooses it (a folder the loader searches for $file)"; return ;; esac
          [ -z "${judged[$folder]+x}" ] || continue
          judged[$folder]=1
          shell_judge_search_folder "${folder%/}"
          r=$shell_judge_r
          [ -z "$r" ] || { echo "$r (a folder the loader searches for $file)"; return; }
        done ;;
      *" trying file="*)
        place=${line#*trying file=}
        # A file that is not there is the folder's to give, judged as the search path's folder.
        [ -e "$place" ] || [ -L "$place" ] || continue
        [ -z "${judged[$place]+x}" ] || continue
        judged[$place]=1
        shell_judge_walk "$place"
        r=$shell_judge_r
        case $r in +*) ;; *) echo "$r (a library the loader tries for $file)"; return ;; esac
        r=$(shell_judge_elf "${r#+}" library)
        [ -z "$r" ] || { echo "$r (a library the loader tries for $file)"; return; } ;;
    esac
  done <<<"$said"
}

# Unsigned numbers of $3 bytes each (1, 2, 4 or 8; at most $4 of them) at the offset $2 of the file
# $1, into the array shell_judge_n: one od, no other process (a judge that starts hundreds of them
# takes seconds on a busy machine).
shell_judge_numbers() {
  local text
  text=$(od -An -v -t "u$3" -j "$2" -N $(($3 * $4)) -- "$1" 2>/dev/null)
  shell_judge_n=()
  read -r -d '' -a shell_judge_n <<<"$text" || true
}

# The text at the offset $2 of the file $1 up to its NUL, at most $3 bytes; nothing (and failure)
# where no NUL ends it within them.
shell_judge_string() {
  local text i out=
  text=$(od -An -v -t x1 -j "$2" -N "$3" -- "$1" 2>/dev/null)
  text=${text//[[:space:]]/}
  for ((i = 0; i < ${#text}; i += 2)); do
    if [ "${text:$i:2}" = 00 ]; then
      printf '%b' "$out"
      return 0
    fi
    out+="\\x${text:$i:2}"
  done
  return 1
}

# Where the address $2 of what the loader maps (the LOAD segments, "offset vaddr filesz" lines in
# $1) lies in the file: "offset available", or nothing where no segment's bytes in the file hold
# it or more than one segment does.
shell_judge_place() {
  local offset address size found=0 out=
  while read -r offset address size; do
    [ -n "$size" ] || continue
    if (($2 >= address && $2 < address + size)); then
      found=$((found + 1))
      out="$((offset + $2 - address)) $((size - ($2 - address)))"
    fi
  done <<<"$1"
  [ "$found" = 1 ] && echo "$out"
}

# Why the ELF program $1 (its real path) loads what the shell does not read; nothing when it loads
# only its loader (judged by the walk) and libraries that the loader finds in places nobody else can
# change, each read as the program is. With $2 "library", $1 is such a library: its loader entry is
# not read (only a program's is), and where the loader finds what it needs was asked already.
shell_judge_elf() {
  local file=$1 role=${2:-program} phoff phentsize phnum kind type machine i p loads= interp= dynamic= n
  local -a h ph dyn
  # The ELF header, its 64 bytes read at once; its numbers little-endian.
  shell_judge_numbers "$file" 0 1 64
  h=("${shell_judge_n[@]}")
  [ ${#h[@]} = 64 ] && [ "${h[*]:0:4}" = "127 69 76 70" ] || { echo "$file: not an ELF program, which the shell does not read"; return; }
  [ "${h[4]}" = 2 ] && [ "${h[5]}" = 1 ] || { echo "$file: not a 64-bit little-endian ELF program, which the shell does not read"; return; }
  type=$((h[16] | h[17] << 8)) machine=$((h[18] | h[19] << 8))
  if [ -z "${shell_judge_own_machine:-}" ]; then
    shell_judge_numbers "/proc/$$/exe" 18 2 1
    shell_judge_own_machine=${shell_judge_n[0]:-none}
  fi
  [ "$machine" = "$shell_judge_own_machine" ] || { echo "$file: an ELF program of another machine, which the shell does not read"; return; }
  if [ "$role" = library ]; then
    [ "$type" = 3 ] || { echo "$file: an ELF file that is no library"; return; }
  else
    [ "$type" = 2 ] || [ "$type" = 3 ] || { echo "$file: an ELF file that is no program"; return; }
  fi
  phoff=0
  for ((i = 39; i >= 32; i--)); do phoff=$((phoff << 8 | h[i])); done
  phentsize=$((h[54] | h[55] << 8)) phnum=$((h[56] | h[57] << 8))
  ((phoff >= 0)) && [ "$phentsize" = 56 ] && [ "$phnum" -le 64 ] || { echo "$file: program headers the shell does not read"; return; }
  # Each header: type and flags, offset, vaddr, paddr, filesz, memsz, align.
  shell_judge_numbers "$file" "$phoff" 8 $((phnum * 7))
  ph=("${shell_judge_n[@]}")
  [ ${#ph[@]} = $((phnum * 7)) ] || { echo "$file: its program headers lie past its end"; return; }
  for ((i = 0; i < phnum; i++)); do
    p=$((i * 7))
    kind=$((ph[p] & 0xffffffff))
    case $kind in
      1) loads+="${ph[p + 1]} ${ph[p + 2]} ${ph[p + 4]}"$'\n' ;;
      2) [ -z "$dynamic" ] || { echo "$file: more than one dynamic table, which the shell does not read"; return; }
         dynamic=${ph[p + 2]} ;;
      3) [ "$role" = program ] || continue
         [ -z "$interp" ] || { echo "$file: more than one loader, which the shell does not read"; return; }
         # The kernel takes the name whole, ended by a NUL at the segment's end.
         n=$(shell_judge_string "$file" "${ph[p + 1]}" "${ph[p + 4]}") || { echo "$file: a loader's name the kernel does not take"; return; }
         [ $((${#n} + 1)) = "${ph[p + 4]}" ] || { echo "$file: a loader's name the shell does not read"; return; }
         interp=$n ;;
    esac
  done
  if [ -n "$interp" ]; then
    case $interp in /*) ;; *) echo "$interp: not an absolute path, so the working folder chooses it (the loader of $file)"; return ;; esac
    shell_judge_walk "$interp"
    n=$shell_judge_r
    case $n in +*) ;; *) echo "$n (the loader of $file)"; return ;; esac
  fi
  [ -n "$dynamic" ] || return 0
  # The table as the loader reads it: at its address in memory, to its DT_NULL.
  n=$(shell_judge_place "$loads" "$dynamic") || { echo "$file: a dynamic table the shell does not read"; return; }
  read -r p n <<<"$n"
  ((n <= 65536)) || n=65536
  # Read 256 entries at a time, to its end: the segment goes on far past it.
  local read=0
  dyn=()
  while ((read < n / 16 * 16)); do
    local chunk=$((n / 16 * 16 - read))
    ((chunk <= 4096)) || chunk=4096
    shell_judge_numbers "$file" $((p + read)) 8 $((chunk / 8))
    dyn+=("${shell_judge_n[@]}")
    read=$((read + chunk))
    local j ended=0
    for ((j = 0; j < ${#shell_judge_n[@]}; j += 2)); do [ "${shell_judge_n[j]}" != 0 ] || { ended=1; break; }; done
    [ "$ended" = 0 ] || break
  done
  local strtab= ended=0 needed=()
  for ((i = 0; i + 1 < ${#dyn[@]}; i += 2)); do
    case ${dyn[i]} in
      0) ended=1; break ;;
      1) needed+=("${dyn[i + 1]}") ;;
      5) [ -z "$strtab" ] || { echo "$file: two string tables, which the shell does not read"; return; }
         strtab=${dyn[i + 1]} ;;
      # What loads nothing: sizes, tables of symbols, relocations and versions, start and end code,
      # flags.
      2 | 3 | 4 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 13 | 14 | 16 | 17 | 18 | 19 | 20 | 21 | 22 | 23 | 24 | 25 | 26 | 27 | 28 | 30 | \
        32 | 33 | 34 | 35 | 36 | 37 | 1879047925 | 1879048176 | 1879048185 | 1879048186 | 1879048187 | 1879048188 | \
        1879048189 | 1879048190 | 1879048191) ;;
      15) echo "$file: a run path (DT_RPATH), which the shell does not read"; return ;;
      29) echo "$file: a run path (DT_RUNPATH), which the shell does not read"; return ;;
      *) echo "$file: a dynamic entry of tag ${dyn[i]}, which the shell does not read"; return ;;
    esac
  done
  [ "$ended" = 1 ] || { echo "$file: a dynamic table without its end, which the shell does not read"; return; }
  [ ${#needed[@]} = 0 ] && return 0
  [ -n "$interp" ] || [ "$role" = library ] || { echo "$file: libraries needed without a loader, which the shell does not read"; return; }
  [ -n "$strtab" ] || { echo "$file: names without a string table"; return; }
  n=$(shell_judge_place "$loads" "$strtab") || { echo "$file: a string table the shell does not read"; return; }
  read -r p n <<<"$n"
  for i in "${needed[@]}"; do
    ((i < n)) || { echo "$file: a library name past its string table"; return; }
    local lib
    lib=$(shell_judge_string "$file" $((p + i)) 256) || { echo "$file: a library name the shell does not read"; return; }
    # A plain name, which the loader looks for in its cache and its default folders, the run path
    # being none.
    [[ $lib =~ ^[A-Za-z0-9._+-]+$ ]] || { echo "$lib: a library named with a folder or a token, which the shell does not read (a library $file needs)"; return; }
  done
  [ "$role" = library ] || shell_judge_loaded "$file" "$interp"
}

# Why the program at $1 (an absolute path) is not one that the shell may run to judge the others;
# nothing when it is.
shell_judge_refused() {
  local r
  # What an earlier judge saw may have changed since.
  shell_judge_stats=() shell_judge_links=()
  shell_judge_walk "$1"
  r=$shell_judge_r
  case $r in +*) ;; *) echo "$r"; return ;; esac
  if [ -s /etc/ld.so.preload ] && grep -q '[^[:space:]]' /etc/ld.so.preload; then
    echo "/etc/ld.so.preload: libraries preloaded into every program, which the shell does not read"; return
  fi
  shell_judge_elf "${r#+}"
}

# Runs the judge $1 (shell_judge_refused said nothing of it) on the programs $2...: without the
# loader's variables, which the shell does not read, handing them to it to judge the others with.
shell_judge_run() {
  local judge=$1 v args=()
  shift
  local value
  for v in LD_PRELOAD LD_LIBRARY_PATH LD_AUDIT; do
    printenv "$v" >/dev/null || continue
    # Whole, its trailing line feeds too (a command substitution drops them): printenv ends the
    # value with one line feed of its own.
    value=$(printenv "$v"; echo .)
    value=${value%.}
    args+=(--env "$v=${value%$'\n'}")
  done
  env -u LD_PRELOAD -u LD_LIBRARY_PATH -u LD_AUDIT "$judge" "${args[@]}" "$@"
}
