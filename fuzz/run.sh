#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a bounded time from its seeds in corpus/<target>/, all targets
# at once. Exits non-zero when a target crashes, trips a sanitizer or fails one of its checks; the input that
# did it is kept in build/fuzz/artifacts/ and the end of the target's log is printed.
#
#   fuzz/run.sh                      every target, 20 s each
#   fuzz/run.sh --seconds 60 clip_files usb_stream
#   fuzz/run.sh --replay             every target once over its seeds only (a quick regression run)
#   build/fuzz/bin/<target> <input>  reproduces one input
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../build/fuzz"
seconds=20
replay=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --replay) replay=1; shift ;;
    -h|--help) sed -n '2,10p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

(cd "$here" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j"$(nproc)" >/dev/null) || {
  echo "fuzz: the build failed; run: cd fuzz && cmake --preset fuzz && cmake --build --preset fuzz" >&2
  exit 1
}
if [ ${#targets[@]} -eq 0 ]; then mapfile -t targets <"$build/targets.txt"; fi

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local target="$1" work="$build/work/$1" log="$build/logs/$1.log"
  rm -rf "$work"
  mkdir -p "$work"
  if [ -d "$here/corpus/$target" ]; then cp "$here/corpus/$target"/* "$work"/; fi
  local limits=(-max_total_time="$seconds")
  if [ "$replay" -eq 1 ]; then limits=(-runs=0); fi
  # Leaks are counted by the kernel stand-in's pool (each target checks its tags); the process-wide leak scan
  # would only slow the run down.
  "$build/bin/$target" "${limits[@]}" -detect_leaks=0 -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$work" >"$log" 2>&1
}

start=$(date +%s)
declare -A pids
for t in "${targets[@]}"; do
  [ -x "$build/bin/$t" ] || { echo "fuzz: no target named $t" >&2; exit 1; }
  run_one "$t" &
  pids[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  if wait "${pids[$t]}"; then
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?')
    echo "fuzz: $t clean after $runs inputs"
  else
    failed+=("$t")
    echo "fuzz: $t FAILED (log: $log)"
    grep -E 'ERROR|SUMMARY|fuzz check failed|platform fault|Test unit written' "$log" | head -20 || true
    tail -n 40 "$log"
  fi
done
echo "fuzz: ${#targets[@]} targets in $(( $(date +%s) - start )) s, ${#failed[@]} failing${failed:+: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
