#!/usr/bin/env bash
# Measures the process check, pgrep -f and the floor over a range of process-table sizes and
# plots the cost against N with gnuplot (bench/process_check.png).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gnuplot >/dev/null || { echo "plot: gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 2; }
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_BENCH=ON -DKIVO_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target bench_process_check >/dev/null
data=$(mktemp)
build/bench/bench/bench_process_check "${RUNS:-9}" "$data" 200 500 1000 2000 3000 4000 5000
gnuplot <<PLOT
set terminal pngcairo size 900,560
set output "bench/process_check.png"
set title "Cost of one walk of the process table"
set xlabel "processes"
set ylabel "milliseconds (median)"
set key left top
set grid
plot "$data" using 1:2 with linespoints title "ProcessCheck", \
     "$data" using 1:3 with linespoints title "pgrep -f", \
     "$data" using 1:4 with linespoints title "floor: readdir + readlink"
PLOT
rm -f "$data"
echo "plot: wrote bench/process_check.png"
