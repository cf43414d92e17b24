# Sourced by the benchmarks against nginx: rounds of wrk over contenders, each round starting
# with the next contender so that none always runs first, with each round's ratios to nginx and
# their medians. The caller defines run_wrk (a URL in, "requests/s p99" out), `rounds`, the
# array `contenders` (nginx first) and the map `url` from contender to URL.

# p99 as milliseconds, whatever unit wrk printed it in.
millis() {
  awk -v t="$1" 'BEGIN { n = t + 0; if (t ~ /us$/) n /= 1000; else if (t ~ /[0-9]s$/) n *= 1000
                         printf "%.3f", n }'
}
median() {
  sort -n | awk '{ r[NR] = $1 } END { printf "%.2f", NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }'
}

# Runs the rounds; `$1` labels the lines (the scheme, or nothing).
wrk_rounds() {
  local label=$1 header line who i round ratio p99x
  local -A rps=() p99=() ratios=() p99_ratios=()
  local order=()
  header=$(printf '%-6s %-6s' "$label" round)
  for who in "${contenders[@]}"; do header+=$(printf ' %12s %9s' "$who/s" p99); done
  for who in "${contenders[@]:1}"; do header+=$(printf ' %9s %9s' "$who" p99x); done
  echo "$header load  (ratios to nginx)"
  for round in $(seq "$rounds"); do
    order=()
    for i in "${!contenders[@]}"; do
      order+=("${contenders[(i + round - 1) % ${#contenders[@]}]}")
    done
    for who in "${order[@]}"; do read -r rps[$who] p99[$who] < <(run_wrk "${url[$who]}"); done
    line=$(printf '%-6s %-6s' "" "$round")
    for who in "${contenders[@]}"; do line+=$(printf ' %12s %9s' "${rps[$who]}" "${p99[$who]}"); done
    for who in "${contenders[@]:1}"; do
      ratio=$(awk -v a="${rps[$who]}" -v b="${rps[nginx]}" 'BEGIN { printf "%.2f", a / b }')
      p99x=$(awk -v a="$(millis "${p99[$who]}")" -v b="$(millis "${p99[nginx]}")" \
        'BEGIN { printf "%.2f", a / b }')
      ratios[$who]+="$ratio "
      p99_ratios[$who]+="$p99x "
      line+=$(printf ' %9s %9s' "$ratio" "$p99x")
    done
    echo "$line $(cut -d' ' -f1 /proc/loadavg)"
  done
  (( rounds > 0 )) || return 0
  for who in "${contenders[@]:1}"; do
    echo "${label:+$label }median over $rounds rounds, $who/nginx:" \
      "$(tr ' ' '\n' <<<"${ratios[$who]}" | grep . | median)x requests per second," \
      "p99 $(tr ' ' '\n' <<<"${p99_ratios[$who]}" | grep . | median)x nginx's"
  done
}
