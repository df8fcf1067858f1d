#!/usr/bin/env bash
# CPU seconds (user + system, every process of the pipe) of
#   zezavu data --ce EXPR | zezavu decode > /dev/null
# against cat | cat of the same response bytes, each repeated REPEAT times
# in a row, best of RUNS such measurements, and their ratio.
# Usage: bench/pipe_ratio.sh ZEZAVU [EXPR] [REPEAT] [RUNS]
set -euo pipefail
zezavu=${1:?usage: pipe_ratio.sh ZEZAVU [EXPR] [REPEAT] [RUNS]}
expr=${2:-sst}
repeat=${3:-10}
runs=${4:-3}
response=$(mktemp)
trap 'rm -f "$response"' EXIT
"$zezavu" data --ce "$expr" > "$response"
export zezavu expr response repeat

# Best CPU seconds of a shell command run repeat times.
best() {
  local best=
  for _ in $(seq "$runs"); do
    local t
    t=$( { /usr/bin/time -f '%U %S' bash -c "for i in \$(seq \$repeat); do $1; done" > /dev/null; } 2>&1 |
        tail -1 | awk '{ print $1 + $2 }')
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$best"
}
p=$(best '"$zezavu" data --ce "$expr" | "$zezavu" decode > /dev/null')
c=$(best 'cat "$response" | cat > /dev/null')
echo "response: $(stat -c %s "$response") bytes, $repeat times in a row"
echo "data | decode: $p s CPU; cat | cat: $c s CPU"
awk -v p="$p" -v c="$c" 'BEGIN { printf "ratio: %.1f\n", p / (c > 0 ? c : 0.01) }'
