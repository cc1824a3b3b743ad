# Turns bench/run.sh's raw measurements into markdown tables.
#
#   awk -f bench/summarize.awk raw.tsv
#
# Input lines (tab-separated), one per timed command:
#   minutes  encoding  run  command(cat|bare|tool)  wall_s  user_s  sys_s  maxrss_kib  status
#
# Times on a shared machine drift from minute to minute, so each run times the three commands
# back to back and the ratios are taken within that run (a pair) before the median is taken
# across runs. A run whose command failed counts in no median and is reported in the table.
# Plain POSIX awk (no asort), so it works with mawk, gawk and macOS's awk alike.

BEGIN { FS = "\t" }

function median(list,    n, a, i, j, t) {
  n = split(list, a, " ")
  if (n == 0) return ""
  for (i = 2; i <= n; i++) {  # insertion sort: a handful of values
    t = a[i] + 0
    for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
  return (n % 2) ? a[(n + 1) / 2] + 0 : (a[n / 2] + a[n / 2 + 1]) / 2
}
function add(key, v) { vals[key] = (key in vals) ? vals[key] " " v : v }
function fmt_s(v) { return v == "" ? "n/a" : (v < 10 ? sprintf("%.3f", v) : sprintf("%.1f", v)) }
function fmt_x(v) { return v == "" ? "n/a" : (v < 10 ? sprintf("%.2f", v) : sprintf("%.1f", v)) }
function fmt_mib(v) { return v == "" ? "n/a" : sprintf("%.1f", v / 1024) }
# Growth of the part that depends on the audio: start-up cost taken off both ends.
function net(b, a, s) { return (s == "") ? "" : ratio(b == "" ? "" : b - s, a == "" ? "" : a - s) }
function ratio(a, b) { return (a == "" || b == "" || b + 0 == 0) ? "" : a / b }

# Start-up: each program run with no files, so it only loads and exits (with a usage error,
# which is expected here). Loading FFmpeg's shared libraries is most of it.
NF >= 9 && $2 == "startup" {
  add("startup" SUBSEP $4 SUBSEP "wall", $5); add("startup" SUBSEP $4 SUBSEP "cpu", $6 + $7)
  add("startup" SUBSEP $4 SUBSEP "rss", $8)
  next
}

NF >= 9 && $1 ~ /^[0-9]+$/ {
  set = $1 SUBSEP $2
  if (!(set in seen)) { seen[set] = 1; order[++nsets] = set }
  if (!($1 in seen_m)) { seen_m[$1] = 1 }
  if (!($2 in seen_e)) { seen_e[$2] = 1; encs[++nencs] = $2 }
  run = set SUBSEP $3
  if (!(run in seen_run)) { seen_run[run] = 1; runs[set] = runs[set] " " $3 }
  if ($4 == "tool") have_tool = 1
  if ($9 != 0) { failed[set, $4]++; bad[run] = 1; next }
  wall[run, $4] = $5; cpu[run, $4] = $6 + $7; rss[run, $4] = $8
}

END {
  print "| set | runs | cat wall s | bare wall s | bare CPU s | bare RSS MiB | tool wall s | tool CPU s | tool RSS MiB | tool ×realtime | tool/cat wall | tool/bare wall | tool/bare CPU |"
  print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for (c = 2; c <= 3; c++) {
    cmd = (c == 2) ? "bare" : "tool"
    for (q = 1; q <= 3; q++) {
      what = (q == 1) ? "wall" : (q == 2) ? "cpu" : "rss"
      key = "startup" SUBSEP cmd SUBSEP what
      start[cmd, what] = (key in vals) ? median(vals[key]) : ""
    }
  }
  if (start["bare", "wall"] != "" || start["tool", "wall"] != "")
    printf "| start-up, no files | %d | | %s | %s | %s | %s | %s | %s | | | | |\n", split(vals["startup" SUBSEP "bare" SUBSEP "wall"], tmp, " "),
      fmt_s(start["bare", "wall"]), fmt_s(start["bare", "cpu"]), fmt_mib(start["bare", "rss"]),
      fmt_s(start["tool", "wall"]), fmt_s(start["tool", "cpu"]), fmt_mib(start["tool", "rss"])
  # run.sh --static also starts the system build's tool, for comparison.
  key = "startup" SUBSEP "systool" SUBSEP "wall"
  if (key in vals)
    printf "| start-up, system build's tool | %d | | | | | %s | %s | %s | | | | |\n", split(vals[key], tmp, " "),
      fmt_s(median(vals[key])), fmt_s(median(vals["startup" SUBSEP "systool" SUBSEP "cpu"])),
      fmt_mib(median(vals["startup" SUBSEP "systool" SUBSEP "rss"]))
  for (k = 1; k <= nsets; k++) {
    set = order[k]; split(set, parts, SUBSEP); m = parts[1]; e = parts[2]
    n = split(runs[set], rl, " ")
    ok = 0
    for (i = 1; i <= n; i++) {
      run = set SUBSEP rl[i]
      for (c = 1; c <= 3; c++) {
        cmd = (c == 1) ? "cat" : (c == 2) ? "bare" : "tool"
        if ((run, cmd) in wall) {
          add(set SUBSEP cmd SUBSEP "wall", wall[run, cmd])
          add(set SUBSEP cmd SUBSEP "cpu", cpu[run, cmd])
          add(set SUBSEP cmd SUBSEP "rss", rss[run, cmd])
        }
      }
      if (bad[run] || !((run, "cat") in wall) || !((run, "bare") in wall)) continue
      if (!have_tool) { ok++; continue }  # floors only: the tool was not built
      if (!((run, "tool") in wall)) continue
      ok++
      add(set SUBSEP "r_cat", ratio(wall[run, "tool"], wall[run, "cat"]))
      add(set SUBSEP "r_bare", ratio(wall[run, "tool"], wall[run, "bare"]))
      add(set SUBSEP "r_cpu", ratio(cpu[run, "tool"], cpu[run, "bare"]))
    }
    for (c = 1; c <= 3; c++) {
      cmd = (c == 1) ? "cat" : (c == 2) ? "bare" : "tool"
      for (q = 1; q <= 3; q++) {
        what = (q == 1) ? "wall" : (q == 2) ? "cpu" : "rss"
        key = set SUBSEP cmd SUBSEP what
        med[key] = (key in vals) ? median(vals[key]) : ""
      }
    }
    tw = med[set SUBSEP "tool" SUBSEP "wall"]
    note = ""
    if (failed[set, "tool"]) note = note " (tool failed " failed[set, "tool"] "×)"
    if (failed[set, "bare"]) note = note " (bare failed " failed[set, "bare"] "×)"
    printf "| %s min %s%s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", m, e, note, ok,
      fmt_s(med[set SUBSEP "cat" SUBSEP "wall"]),
      fmt_s(med[set SUBSEP "bare" SUBSEP "wall"]), fmt_s(med[set SUBSEP "bare" SUBSEP "cpu"]),
      fmt_mib(med[set SUBSEP "bare" SUBSEP "rss"]),
      fmt_s(tw), fmt_s(med[set SUBSEP "tool" SUBSEP "cpu"]), fmt_mib(med[set SUBSEP "tool" SUBSEP "rss"]),
      (tw == "" || tw + 0 == 0) ? "n/a" : sprintf("%.0f", 3 * m * 60 / tw),
      fmt_x(median(vals[set SUBSEP "r_cat"])), fmt_x(median(vals[set SUBSEP "r_bare"])),
      fmt_x(median(vals[set SUBSEP "r_cpu"]))
  }

  # Growth from the shortest to the longest length measured, per encoding: time should grow
  # like the audio does and memory should hardly grow at all.
  lo = ""; hi = ""
  for (m in seen_m) {
    if (lo == "" || m + 0 < lo + 0) lo = m
    if (hi == "" || m + 0 > hi + 0) hi = m
  }
  if (lo == hi) exit
  printf "\nGrowth from %s to %s minutes (audio ×%.0f):\n\n", lo, hi, hi / lo
  print "| encoding | tool wall × | tool CPU × | tool CPU × net | tool RSS × | bare wall × | bare CPU × | bare CPU × net | bare RSS × |"
  print "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for (k = 1; k <= nencs; k++) {
    e = encs[k]
    a = lo SUBSEP e; b = hi SUBSEP e
    if (!(a in seen) || !(b in seen)) continue
    printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", e,
      fmt_x(ratio(med[b SUBSEP "tool" SUBSEP "wall"], med[a SUBSEP "tool" SUBSEP "wall"])),
      fmt_x(ratio(med[b SUBSEP "tool" SUBSEP "cpu"], med[a SUBSEP "tool" SUBSEP "cpu"])),
      fmt_x(net(med[b SUBSEP "tool" SUBSEP "cpu"], med[a SUBSEP "tool" SUBSEP "cpu"], start["tool", "cpu"])),
      fmt_x(ratio(med[b SUBSEP "tool" SUBSEP "rss"], med[a SUBSEP "tool" SUBSEP "rss"])),
      fmt_x(ratio(med[b SUBSEP "bare" SUBSEP "wall"], med[a SUBSEP "bare" SUBSEP "wall"])),
      fmt_x(ratio(med[b SUBSEP "bare" SUBSEP "cpu"], med[a SUBSEP "bare" SUBSEP "cpu"])),
      fmt_x(net(med[b SUBSEP "bare" SUBSEP "cpu"], med[a SUBSEP "bare" SUBSEP "cpu"], start["bare", "cpu"])),
      fmt_x(ratio(med[b SUBSEP "bare" SUBSEP "rss"], med[a SUBSEP "bare" SUBSEP "rss"]))
  }
}
