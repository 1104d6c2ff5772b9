#!/usr/bin/env bash
# Installs what the service needs (scripts/install-deps.sh; the tests' packages are not among
# them), builds harboService and runs it in the console on a state folder
# (HARBO_STATE_DIR, default ~/.local/state/harbo), with the demo around it (scripts/demo-run.sh,
# scripts/demo-seed.sh): a phone on each road (BLE, classic Bluetooth, the LAN on 127.0.0.3, USB,
# and a remembered phone on 127.0.0.4 that a stand-in connection center lists for a signed-in demo
# account). After start the script prints the curl commands that drive them. Stop it with Ctrl-C
# (a second Ctrl-C ends it at once). One service runs on a state folder: a second run on the same
# folder is refused, as is a run whose ports another program holds (before the build). LAN
# discovery stays off this machine's real network adapters unless the caller names them in
# HARBO_ADAPTERS (for example HARBO_ADAPTERS=eth0).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A folder in use or a port held is said before the build, not after it (nothing in the folder is
# opened before it is judged).
scripts/demo-check.sh --outside-the-folder
scripts/build.sh normal harboService harbo-reg harbo-demo harbo-judge LinkGlance
# This process becomes the demo's and then the service's: its pid is the service's.
HARBO_BUILD_DIR=build/normal exec scripts/demo-run.sh
