#!/usr/bin/env bash
# Pictures of a several-disk run from its CSV (e2e_bench or iscsi_bench
# --disks ... --csv FILE.csv): FILE.scaling.png, each load's aggregate IOPS
# and CPU per command against the number of disks (medians of the repeats,
# one curve per system), and, when FILE.latency.csv holds depth-1
# latencies, FILE.latency.png, their distributions (CDF, the first repeat),
# ours against raw at each disk count.
#
#   bench/plot/plot-disks.sh FILE.csv
set -euo pipefail

csv=${1:?usage: plot-disks.sh FILE.csv}
[ -r "$csv" ] || { echo "plot-disks.sh: cannot read $csv" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "plot-disks.sh: gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
stem=${csv%.csv}
latency_csv=$stem.latency.csv
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Medians of the repeats: one file per load and system, "disks iops cpu" by disks.
awk -F, -v out="$work" '
  NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
  {
    key = $column["load"] SUBSEP $column["system"] SUBSEP $column["disks"]
    n = ++count[key]; iops[key, n] = $column["iops"]; cpu[key, n] = $column["cpu_us_per_cmd"]
    bench = $column["bench"]
  }
  function middle(values, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && values[j - 1] > values[j]; j--) { t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  END {
    for (key in count) {
      split(key, part, SUBSEP); n = count[key]
      delete a; delete b
      for (i = 1; i <= n; i++) { a[i] = iops[key, i]; b[i] = cpu[key, i] }
      print part[3], middle(a, n), middle(b, n) > (out "/" part[1] "." part[2] ".dat")
    }
    print bench > (out "/bench")
  }' "$csv"
bench=$(cat "$work/bench")
for f in "$work"/*.dat; do sort -n -o "$f" "$f"; done
loads=$(for f in "$work"/*.dat; do basename "$f" | cut -d. -f1; done | sort -u)
systems=$(for f in "$work"/*.dat; do basename "$f" | cut -d. -f2; done | sort -u)
nloads=$(echo "$loads" | wc -l)

color() { case $1 in ours) echo '#c0392b' ;; raw) echo '#2c3e50' ;; tgtd) echo '#2980b9' ;; *) echo '#7f8c8d' ;; esac; }

{
  echo "set terminal pngcairo noenhanced size $((480 * nloads)),760 font ',10'"
  echo "set output '$stem.scaling.png'"
  echo "set datafile separator ' '"
  echo "set multiplot layout 2,$nloads title '$bench: several disks, medians of the repeats'"
  echo "set grid; set key top left; set xlabel 'disks'; set logscale x 2; set xrange [0.8:20]"
  for row in iops cpu; do
    for load in $loads; do
      if [ $row = iops ]; then
        echo "set title '$load: IOPS, all disks together'; set ylabel 'IOPS'; set logscale y; unset yrange"
        col=2
      else
        echo "set title '$load: CPU per command'; set ylabel 'us of CPU / command'; unset logscale y; set yrange [0:*]"
        col=3
      fi
      plots=()
      for system in $systems; do
        f=$work/$load.$system.dat
        [ -s "$f" ] && plots+=("'$f' using 1:$col with linespoints lw 2 pt 7 lc rgb '$(color "$system")' title '$system'")
      done
      (IFS=,; echo "plot ${plots[*]}")
    done
  done
  echo "unset multiplot"
} > "$work/scaling.gp"
gnuplot "$work/scaling.gp"
echo "picture: $stem.scaling.png"

# The depth-1 latency distributions of the first repeat, one curve per
# system and disk count.
if [ -r "$latency_csv" ] && [ "$(wc -l < "$latency_csv")" -gt 1 ]; then
  awk -F, -v out="$work" 'NR > 1 && $5 == 0 { print $7, $6 > (out "/cdf." $4 "." sprintf("%02d", $3) ".dat") }' "$latency_csv"
  {
    echo "set terminal pngcairo noenhanced size 900,600 font ',10'"
    echo "set output '$stem.latency.png'"
    echo "set title '$bench: latency of single commands at depth 1, per disk count (first repeat)'"
    echo "set grid; set key bottom right; set logscale x; set xlabel 'latency (us)'; set ylabel 'fraction of commands'; set yrange [0:1]"
    plots=()
    for f in "$work"/cdf.*.dat; do
      name=$(basename "$f" .dat); system=$(echo "$name" | cut -d. -f2); disks=$((10#$(echo "$name" | cut -d. -f3)))
      dash=$(( (disks > 1 ? 1 : 0) + (disks > 2 ? 1 : 0) + (disks > 4 ? 1 : 0) + (disks > 8 ? 1 : 0) + 1 ))
      plots+=("'$f' using 1:2 with lines lw 2 dt $dash lc rgb '$(color "$system")' title '$system, $disks disk(s)'")
    done
    (IFS=,; echo "plot ${plots[*]}")
  } > "$work/latency.gp"
  gnuplot "$work/latency.gp"
  echo "picture: $stem.latency.png"
fi
