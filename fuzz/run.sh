#!/usr/bin/env bash
# Builds the file-format fuzz targets (PLY, XYZ, PCD, OBJ, STL, OFF) with
# libFuzzer + ASan/UBSan and runs each for a bounded time over its seed
# corpus. Exits non-zero on any finding.
#   fuzz/run.sh [seconds-per-target]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-20}"
out=build/fuzz
mkdir -p "$out/obj"
CXX="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I.)
targets=(ply xyz pcd obj stl off)
lib=(core/io/numparse.cpp core/io/xyz.cpp core/io/ply.cpp core/io/pcd.cpp core/io/lzf.cpp core/io/obj.cpp
     core/io/stl.cpp core/io/off.cpp core/numtext.cpp core/interrupt.cpp core/geometry/mesh.cpp core/geometry/geometry3d.cpp)
srcs=("${lib[@]}")
for t in "${targets[@]}"; do srcs+=("fuzz/fuzz_$t.cpp"); done

# Rebuild only when a source or header is newer than the binaries.
newest=$(find core fuzz -name '*.h' -o -name '*.cpp' -o -name run.sh | xargs ls -t | head -n 1)
stale=0
for t in "${targets[@]}"; do
  if [ ! -x "$out/fuzz_$t" ] || [ "$newest" -nt "$out/fuzz_$t" ]; then stale=1; fi
done
if [ "$stale" = 1 ]; then
  pids=()
  for s in "${srcs[@]}"; do
    "$CXX" "${flags[@]}" -c "$s" -o "$out/obj/$(basename "${s%.cpp}").o" &
    pids+=($!)
    if [ ${#pids[@]} -ge 2 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
  common=()
  for s in "${lib[@]}"; do common+=("$out/obj/$(basename "${s%.cpp}").o"); done
  for target in "${targets[@]}"; do
    "$CXX" -fsanitize=fuzzer,address,undefined "${common[@]}" "$out/obj/fuzz_$target.o" -o "$out/fuzz_$target"
  done
fi

for target in "${targets[@]}"; do
  work="$out/corpus_$target"
  mkdir -p "$work"
  # New findings go to the work corpus; the checked-in seeds are only read.
  "$out/fuzz_$target" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/crash_${target}_" "$work" "fuzz/corpus/$target" 2>&1 | tail -n 40
  # A crash or leak ends the run with a non-zero status (pipefail).
done
