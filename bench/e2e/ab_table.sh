#!/usr/bin/env bash
# The table of an A/B run (tools/bench-ab.sh) from its raw figures, lines
# of "side TAB round TAB name TAB value TAB unit": per figure, in the order
# the benchmarks print them, the median and spread (min-max) of each side,
# the ratio of the medians B/A and, where B's spread lies wholly above or
# below A's, "B higher" or "B lower" (only with two runs or more a side:
# one run has no spread).
#   bench/e2e/ab_table.sh RAW.tsv
set -euo pipefail
awk -F '\t' '
function median(list,    values, n, i, j, swap) {
  n = split(list, values, " ")
  runs = n
  for (i = 2; i <= n; ++i)
    for (j = i; j > 1 && values[j - 1] + 0 > values[j] + 0; --j) {
      swap = values[j]; values[j] = values[j - 1]; values[j - 1] = swap
    }
  low = values[1]; high = values[n]
  return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
}
function cell(value) { return sprintf(value >= 1000 || value <= -1000 ? "%.0f" : "%.4g", value) }
{
  key = $3
  if (!(key in unit)) { order[++names] = key; unit[key] = $5 }
  list[$1, key] = list[$1, key] " " $4
}
END {
  print "| figure | unit | A median | A spread | B median | B spread | B/A | |"
  print "|---|---|---|---|---|---|---|---|"
  for (i = 1; i <= names; ++i) {
    key = order[i]
    if (!((("A", key) in list) && (("B", key) in list))) continue
    a = median(list["A", key]); alow = low; ahigh = high; aruns = runs
    b = median(list["B", key]); blow = low; bhigh = high
    flag = ""
    if (aruns > 1 && runs > 1) flag = blow > ahigh ? "B higher" : bhigh < alow ? "B lower" : ""
    ratio = a != 0 ? sprintf("%.2f", b / a) : "-"
    printf "| %s | %s | %s | %s-%s | %s | %s-%s | %s | %s |\n", key, unit[key], cell(a), cell(alow), cell(ahigh),
      cell(b), cell(blow), cell(bhigh), ratio, flag
  }
}' "$1"
