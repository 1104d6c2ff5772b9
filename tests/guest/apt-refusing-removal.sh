#!/bin/sh
# A stand-in for apt-get that refuses to remove or purge any package, as apt does when its view of
# the machine's packages holds an unmet dependency (exit 100); everything else goes to apt-get.
# The package road run with it (HARBO_GUEST_APT) fails at its removal, and shows that a road that
# fails leaves nothing running for the roads after it (docs/TESTING.md).
for arg in "$@"; do
  case $arg in
    remove | purge | autoremove)
      echo "E: Unmet dependencies. Try 'apt --fix-broken install' with no packages (or specify a solution)." >&2
      echo "(apt-refusing-removal.sh: a stand-in that refuses every removal)" >&2
      exit 100
      ;;
  esac
done
exec apt-get "$@"
