# median.awk: one row per server, scenario and connection count out of
# bench/run's raw rows, which hold one row per round. The row kept is the
# round with the median rate (the lower middle one for an even count), with
# the errors of every round added up, so that no round's errors are lost; a
# row that failed in any round (server exited, check or wrk failed) is
# reported as that failure.

{
  key = $1 SUBSEP $2 SUBSEP $3
  if (!(key in count)) order[++nkeys] = key
  n = ++count[key]
  row[key, n] = $0
  rate[key, n] = ($4 == "ok" && $7 > 0) ? $5 / $7 : -1
  socket_errors[key] += $8
  status_errors[key] += $9
  if ($4 != "ok" && !(key in failed)) failed[key] = $0
}

END {
  for (k = 1; k <= nkeys; k++) {
    key = order[k]
    if (key in failed) { print failed[key]; continue }
    n = count[key]
    # Insertion sort of the rounds by rate: n is small.
    for (i = 1; i <= n; i++) idx[i] = i
    for (i = 2; i <= n; i++) {
      for (j = i; j > 1 && rate[key, idx[j - 1]] > rate[key, idx[j]]; j--) {
        t = idx[j]; idx[j] = idx[j - 1]; idx[j - 1] = t
      }
    }
    split(row[key, idx[int((n + 1) / 2)]], f, "\t")
    f[8] = socket_errors[key]
    f[9] = status_errors[key]
    line = f[1]
    for (i = 2; i <= 15; i++) line = line "\t" f[i]
    print line
  }
}
