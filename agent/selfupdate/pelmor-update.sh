#!/bin/sh
# The update task's launcher: reads the target the agent left in the run folder, runs this
# folder's agent with -update, and leaves its verdict in update-result for the agent and the
# command line. Values it passes on come from update.env beside it when that exists, else from
# the task's own environment.
set -u
base=$(cd "$(dirname "$0")" && pwd)
if [ -f "$base/update.env" ]; then
  set -a
  . "$base/update.env"
  set +a
fi
run_dir=${UPDATE_RUN_DIR:-$(dirname "$base")/run}
target=stable
if [ -f "$run_dir/update-target" ]; then
  read -r target < "$run_dir/update-target" || true
fi
[ -n "$target" ] || target=stable
echo "$(date '+%Y/%m/%d %H:%M:%S') update: running $base/pelmor-agent.exe -update $target"
line=$(UPDATE_BASE="$base" UPDATE_RUN_DIR="$run_dir" "$base/pelmor-agent.exe" -update "$target")
code=$?
line=$(printf '%s\n' "$line" | tail -n 1)
if [ "$code" -eq 0 ]; then word=ok; else word=failed; fi
mkdir -p "$run_dir"
tmp="$run_dir/update-result.$$.tmp"
printf '%s %s\n' "$word" "$line" > "$tmp" && mv -f "$tmp" "$run_dir/update-result"
echo "$(date '+%Y/%m/%d %H:%M:%S') update: $word $line"
exit "$code"
