#!/usr/bin/env bash
# run-paths-test.sh <folder>...: no program or library below the folders (a build tree, an install
# or an unpacked package) has an empty or relative entry in its run path (DT_RUNPATH or DT_RPATH).
# The loader reads such an entry against the working folder of whoever starts the program, so a
# program started from a folder another account can write would load that account's libraries.
# Entries may be absolute or start with $ORIGIN (the program's own folder). Each bad entry is named
# as file: run path. The check is first shown programs of its own, each wrong in one way, so a
# check that finds nothing proves nothing only when it cannot find anything.
set -uo pipefail
export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# bad <folder>...: "file: run path" for each program or library whose run path has an entry that
# is empty or relative. Relocatable objects (*.o) have no run path and are not read.
bad() {
  find "$@" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' -o -name '*.node' \) ! -name '*.o' -print0 |
    while IFS= read -r -d '' file; do
      IFS= read -r -n 4 magic <"$file" 2>/dev/null || continue
      [ "$magic" = $'\x7fELF' ] || continue
      readelf -d -W "$file" 2>/dev/null | sed -n 's/^.*(R\(UN\)\{0,1\}PATH).*: \[\(.*\)\]$/\2/p' |
        while IFS= read -r path; do
          local entry wrong=0
          while IFS= read -r entry; do
            case $entry in
              /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
              *) wrong=1 ;;
            esac
          done < <(printf '%s\n' "$path" | tr ':' '\n')
          # A run path ending in ":" holds an empty last entry that `read` above never sees.
          case $path in *: | '') wrong=1 ;; esac
          [ "$wrong" = 0 ] || echo "$file: $path"
        done
    done | sort
}

failures=0
# The check on programs of its own: an empty entry last (as a padded run path has it), one in the
# middle, a relative one (as a DT_RPATH of the old form too), and two good ones.
cc=${CC:-cc}
mkdir -p "$work/t/sub"
printf 'int main(void) { return 0; }\n' >"$work/main.c"
build() {
  "$cc" "$work/main.c" -o "$work/t/$1" "${@:2}" || { echo "FAIL cannot build the check's own program $1"; exit 1; }
}
build empty-last -Wl,-rpath,/usr/lib/x:
build empty-between -Wl,-rpath,/usr/lib/x::/usr/lib/y
build relative -Wl,-rpath,lib/x
build relative-rpath -Wl,--disable-new-dtags -Wl,-rpath,x
build sub/good -Wl,-rpath,'$ORIGIN/../lib/x:/usr/lib/y'
build none
want="$work/t/empty-between: /usr/lib/x::/usr/lib/y
$work/t/empty-last: /usr/lib/x:
$work/t/relative-rpath: x
$work/t/relative: lib/x"
got=$(bad "$work/t")
if [ "$got" != "$(printf '%s\n' "$want" | sort)" ]; then
  echo "FAIL the check of its own programs found:"; echo "$got"; echo "wanted:"; echo "$want"
  failures=$((failures + 1))
fi

for folder in "$@"; do
  if [ ! -d "$folder" ]; then
    echo "FAIL $folder is no folder"
    failures=$((failures + 1))
    continue
  fi
  found=$(bad "$folder")
  if [ -n "$found" ]; then
    echo "FAIL programs or libraries below $folder have an empty or relative run path entry:"
    echo "$found" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] && echo "no empty or relative run path entry below: $*"
exit $((failures > 0))
