#!/usr/bin/env bash
# Runs one libFuzzer target for FUZZ_SECONDS (default 3) seconds on its checked-in seeds and on a
# work corpus that grows in the build directory (with a dictionary of tokens when one is given);
# the seeds themselves are never written.
# Writes "<name>: <inputs> inputs in <seconds> s" to <work>/summary.txt; on a crash or a broken
# invariant it prints the fuzzer's report (the failing input lies in <work>/artifacts) and fails.
set -euo pipefail

fuzzer=$1 seeds=$2 work=$3 dictionary=${4:-}
seconds=${FUZZ_SECONDS:-3}
name=$(basename "$fuzzer")
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
# Temporary files of a target (and those a crash leaves behind) stay in the work folder.
export TMPDIR="$work/tmp"
rm -f "$work/summary.txt"

status=0
"$fuzzer" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
  ${dictionary:+-dict="$dictionary"} \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >"$work/log.txt" 2>&1 || status=$?

if ((status != 0)); then
  tail -n 60 "$work/log.txt"
  echo "$name: FAILED (exit $status), see $work/log.txt and $work/artifacts" | tee "$work/summary.txt"
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt")
elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log.txt")
echo "$name: ${runs} inputs in ${elapsed:-$seconds} s" | tee "$work/summary.txt"
