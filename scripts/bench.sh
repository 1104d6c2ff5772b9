#!/usr/bin/env bash
# bench.sh: builds the benchmarks (normal flavour) and runs them all, then prints one Markdown
# table: codec throughput, the command API under load beside a bare Poco server (kept-alive and
# new-connection clients), the roads' own times through the service, the log writer against
# spdlog, the MTP library's 64 MiB data phase against a memory copy, MTP operations and a 16 MiB
# data phase through libusb on an emulated USB phone beside the simulated bus, the remembered-device manager
# with a large account, the BLE scanner's advertisement handling (and from BlueZ's signals beside
# the simulated air), the idle service and its stop, and the
# add-on's download stream against plain libcurl. Not part of scripts/test.sh. docs/BENCHMARKS.md
# says what each row measures.
# HARBO_BENCH_LOAD_SECONDS (2, each round), HARBO_BENCH_ROUNDS (8), HARBO_BENCH_CONNECTIONS (32),
# HARBO_BENCH_STALLED_SECONDS (10), HARBO_BENCH_ROAD_RUNS (3), HARBO_BENCH_IDLE_SECONDS (60),
# HARBO_BENCH_STOP_RUNS (5), HARBO_BENCH_DROPWELL_MIB (100), HARBO_BENCH_PHONES (1000),
# HARBO_BENCH_HELD_SECONDS (5), HARBO_BENCH_HELD_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh normal bench_codecs bench_log_writer bench_command_api bench_stalled_clients bench_held_byte bench_roads bench_idle bench_stop bench_hung_daemons bench_mtp bench_mtp_usb bench_dropwell bench_remembered bench_ble_scanner bench_bluez_scanning bench_program_judge >/dev/null
bin=build/normal/bench
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

# Google Benchmark's CSV (name,iterations,real_time,cpu_time,time_unit,bytes_per_second,
# items_per_second,...) as table rows.
gbench_rows() {
  awk -F, '
    # 1.22 GB/s, 19.04 M msg/s
    function human(x, unit,   sep) {
      sep = (unit ~ /^B/) ? "" : " "
      if (x >= 1e9) return sprintf("%.2f G%s%s", x / 1e9, sep, unit)
      if (x >= 1e6) return sprintf("%.2f M%s%s", x / 1e6, sep, unit)
      if (x >= 1e3) return sprintf("%.1f k%s%s", x / 1e3, sep, unit)
      return sprintf("%.0f %s", x, unit)
    }
    NR == 1 || $1 !~ /^"BM_/ { next }
    {
      gsub(/"/, "", $1)
      n = split($1, part, "/")
      name = part[1]; arg = ""; threads = ""
      for (i = 2; i <= n; i++) {
        if (part[i] ~ /^threads:/) { threads = substr(part[i], 9) }
        else if (part[i] ~ /^[0-9]+$/) { arg = part[i] }
      }
      label["BM_FramedMessageWrite"] = "FramedMessage::write"
      label["BM_FramedMessageRead"] = "FramedMessage::read"
      label["BM_PayloadFrameBuild"] = "PayloadFrame::build"
      label["BM_PayloadFrameRead"] = "PayloadFrame::read"
      label["BM_CommandReplyToJson"] = "CommandReply::toJson"
      label["BM_WriteLog"] = "Utils::writeLog (OSKO_LOG)"
      label["BM_WriteLogRepeated"] = "Utils::writeLog (OSKO_LOG), one line repeated"
      label["BM_SpdlogAsync"] = "spdlog async logger, direct"
      what = (name in label) ? label[name] : name
      if (name == "BM_BleScannerReceived") {
        gsub(/"/, "", $8)
        printf "| BLE scanner | received handler, %s rotating addresses | %s (%s) |\n", arg, human($7, "adverts/s"), $8
      } else if (threads != "") {
        rate[name, threads] = $7
        printf "| log writer | %s, %s thread%s | %s |\n", what, threads, (threads == 1 ? "" : "s"), human($7, "lines/s")
      } else if ($6 == "") {
        printf "| codecs | %s, %s B | %s |\n", what, arg, human($7, "msg/s")
      } else {
        printf "| codecs | %s, %s B | %s, %s |\n", what, arg, human($7, "msg/s"), human($6, "B/s")
      }
    }
    END {
      for (t = 1; t <= 64; t *= 2) {
        if ((("BM_WriteLog", t) in rate) && (("BM_SpdlogAsync", t) in rate) && rate["BM_SpdlogAsync", t] > 0)
          printf "| log writer | writeLog / spdlog, %d thread%s | %.2f |\n", t, (t == 1 ? "" : "s"), rate["BM_WriteLog", t] / rate["BM_SpdlogAsync", t]
      }
    }'
}

echo "bench: codecs" >&2
"$bin/bench_codecs" --benchmark_format=csv 2>/dev/null | gbench_rows >>"$rows"
echo "bench: command API under load, beside the bare Poco server" >&2
"$bin/bench_command_api" --seconds "${HARBO_BENCH_LOAD_SECONDS:-2}" --rounds "${HARBO_BENCH_ROUNDS:-8}" \
  --connections "${HARBO_BENCH_CONNECTIONS:-32}" >>"$rows"
echo "bench: command API beside stalled clients" >&2
"$bin/bench_stalled_clients" --seconds "${HARBO_BENCH_STALLED_SECONDS:-10}" >>"$rows"
echo "bench: one connection holding one byte, beside the idle service" >&2
"$bin/bench_held_byte" --seconds "${HARBO_BENCH_HELD_SECONDS:-5}" --rounds "${HARBO_BENCH_HELD_ROUNDS:-3}" >>"$rows"
echo "bench: the roads through the service" >&2
# It makes a network namespace of its own, which needs root (or CAP_SYS_ADMIN).
"$bin/bench_roads" --runs "${HARBO_BENCH_ROAD_RUNS:-3}" >>"$rows" ||
  echo "| roads | not measured | bench_roads failed (see its output above) |" >>"$rows"
echo "bench: log writer" >&2
"$bin/bench_log_writer" --benchmark_format=csv 2>/dev/null | gbench_rows >>"$rows"
echo "bench: program rule" >&2
"$bin/bench_program_judge" --benchmark_format=csv 2>/dev/null | gbench_rows >>"$rows"
echo "bench: MTP data phase" >&2
"$bin/bench_mtp" --benchmark_format=csv 2>/dev/null | awk -F, '
  NR == 1 || $1 !~ /^"BM_/ { next }
  {
    gsub(/"/, "", $1)
    sub(/\/.*/, "", $1)
    rate[$1] = $6
    what = "64 MiB data-in phase through OskoMtpUtil (simulated phone)"
    if ($1 == "BM_MemoryCopy") what = "memory copy of the same 64 MiB into a new buffer"
    if ($1 == "BM_MemoryCopyReused") what = "memory copy of the same 64 MiB into a buffer used again"
    printf "| MTP library | %s | %.2f GB/s, %.1f ms each |\n", what, $6 / 1e9, $3
  }
  END {
    if (rate["BM_MemoryCopy"] > 0)
      printf "| MTP library | data-in / memory copy into a new buffer | %.2f |\n", rate["BM_MtpDataIn"] / rate["BM_MemoryCopy"]
  }' >>"$rows"
echo "bench: MTP over libusb on an emulated USB phone, beside the simulated bus" >&2
"$bin/bench_mtp_usb" --benchmark_format=csv 2>/dev/null | awk -F, '
  NR == 1 || $1 !~ /^"BM_/ { next }
  {
    gsub(/"/, "", $1)
    split($1, part, "/")
    bus = (part[2] == 1) ? "libusb, emulated USB phone" : "simulated bus"
    if (part[1] == "BM_Operations") {
      ops[part[2]] = $7
      printf "| MTP over USB | operations without a data phase, %s | %.0f ops/s, %.3f ms each (%.3f ms CPU of the calling thread) |\n", bus, $7, $3 / 1e6, $4 / 1e6
    } else {
      rate[part[2]] = $6
      printf "| MTP over USB | 16 MiB data-in phase, %s | %.2f GB/s, %.1f ms each (%.1f ms CPU of the calling thread) |\n", bus, $6 / 1e9, $3, $4
    }
  }
  END {
    if (ops[0] > 0) printf "| MTP over USB | operations: libusb / simulated bus | %.4f |\n", ops[1] / ops[0]
    if (rate[0] > 0) printf "| MTP over USB | 16 MiB data-in: libusb / simulated bus | %.3f |\n", rate[1] / rate[0]
  }' >>"$rows"
echo "bench: remembered phones" >&2
"$bin/bench_remembered" --phones "${HARBO_BENCH_PHONES:-1000}" >>"$rows"
echo "bench: BLE scanner" >&2
"$bin/bench_ble_scanner" --benchmark_format=csv 2>/dev/null | gbench_rows >>"$rows"
echo "bench: BLE scanning over BlueZ beside the simulated air" >&2
"$bin/bench_bluez_scanning" --phones 100 --rounds 50 >>"$rows"
echo "bench: idle service (${HARBO_BENCH_IDLE_SECONDS:-60} s)" >&2
"$bin/bench_idle" --seconds "${HARBO_BENCH_IDLE_SECONDS:-60}" >>"$rows"
echo "bench: the idle service's stop" >&2
"$bin/bench_stop" --runs "${HARBO_BENCH_STOP_RUNS:-5}" >>"$rows"
echo "bench: the command API with the system daemons hung at the start" >&2
"$bin/bench_hung_daemons" --runs "${HARBO_BENCH_HUNG_RUNS:-3}" >>"$rows"
echo "bench: dropwell download stream" >&2
"$bin/bench_dropwell" --mib "${HARBO_BENCH_DROPWELL_MIB:-100}" >>"$rows"

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| area | case | figure |"
echo "| --- | --- | --- |"
cat "$rows"
