#!/usr/bin/env bash
# Runs fuzz targets of the fuzz preset one after the other, each for a while,
# single-process and at the lowest priority (the machines are shared).
#   fuzz/run.sh SECONDS [TARGET...]      (all targets when none is named)
# New inputs go to build/fuzz/corpus/<target> (the committed seeds in
# fuzz/corpus/<target> are only read); crashes to build/fuzz/artifacts/.
# Exits non-zero when a target finds a failing input.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(request_body task_data app request_parser cli)
fi

declare -A dicts=([request_body]=json [task_data]=json [app]=app [request_parser]=http [cli]=cli)

status=0
for target in "${targets[@]}"; do
  binary="build/fuzz/fuzz/fuzz_${target}"
  corpus="build/fuzz/corpus/${target}"
  artifacts="build/fuzz/artifacts/${target}"
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  if [ -n "${dicts[$target]:-}" ]; then
    args+=(-dict="fuzz/dict/${dicts[$target]}.dict")
  fi
  echo "== ${target}: ${seconds} s"
  if ! nice -n 19 "$binary" "${args[@]}" "$corpus" "fuzz/corpus/${target}"; then
    echo "== ${target}: FAILED, see ${artifacts}" >&2
    status=1
  fi
done
exit "$status"
