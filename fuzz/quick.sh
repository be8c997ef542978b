#!/bin/sh
# The quick pass of one fuzzing target: its seeds, then a fixed number of
# runs from a fixed seed.  New inputs go to a work folder, never into the
# checked-in corpus.
set -eu
target=$1 corpus=$2 work=$3 runs=$4
rm -rf "$work"
mkdir -p "$work"
exec "$target" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" -print_final_stats=1 "$work" "$corpus"
