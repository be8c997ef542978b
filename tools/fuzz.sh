#!/bin/sh
# The fuzzing targets of fuzz/, built with clang's libFuzzer under
# AddressSanitizer and UBSan in build/fuzz.
#
#   tools/fuzz.sh quick                 the quick pass: every target a fixed number
#                                       of runs from its seeds (part of tools/test.sh)
#   tools/fuzz.sh long [SECONDS] [JOBS] [TARGET...]
#                                       every target (or the ones named) for SECONDS
#                                       (default 300), JOBS at a time (default 4);
#                                       prints the executions and findings of each
#
# Long runs keep their corpus in build/fuzz/long/<target> (seeded from
# fuzz/corpus/<target>) and crashes in build/fuzz/findings/<target>.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. tools/deps.sh
build=build/fuzz
mode=${1:-quick}

configure() {
    cmake --preset fuzz ${VORN_JDK:+-DVORN_JDK_HOME="$VORN_JDK"} >/dev/null
    cmake --build --preset fuzz -j "$(nproc | awk '{print ($1 > 8) ? 8 : $1}')"
}

targets() {
    for d in fuzz/corpus/*/; do basename "$d"; done
}

case "$mode" in
quick)
    configure
    ctest --preset fuzz
    ;;
long)
    seconds=${2:-300}
    jobs=${3:-4}
    [ $# -ge 3 ] && shift 3 || shift $#
    list=${*:-$(targets)}
    configure
    mkdir -p "$build/long" "$build/findings" "$build/logs"
    for t in $list; do
        mkdir -p "$build/long/$t" "$build/findings/$t"
        printf '%s\n' "$t"
    done | xargs -P "$jobs" -I{} sh -c '
        t={}; b='"$build"'
        "$b/bin/fuzz_$t" -max_total_time='"$seconds"' -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
            -print_final_stats=1 -artifact_prefix="$b/findings/$t/" \
            "$b/long/$t" fuzz/corpus/$t > "$b/logs/$t.log" 2>&1 || true'
    printf '%-20s %14s %8s %s\n' target executions corpus findings
    for t in $list; do
        runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$t.log" | awk '{print $2}' | tail -1)
        found=$(ls "$build/findings/$t" | wc -l)
        printf '%-20s %14s %8s %s\n' "$t" "${runs:-?}" "$(ls "$build/long/$t" | wc -l)" "$found"
    done
    ;;
*)
    echo "usage: tools/fuzz.sh quick | long [SECONDS] [JOBS] [TARGET...]" >&2
    exit 2
    ;;
esac
