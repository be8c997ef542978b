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
#   tools/fuzz.sh session [SECONDS] [JOBS] [plain|asan|tsan]
#                                       the session fuzzer (a hostile debugger
#                                       against a real JVM, tests/drem/fuzz_session)
#                                       for SECONDS (default 3600) in JOBS processes
#                                       (default 2), each from seeds of its own, in
#                                       the Linux build or a sanitizer build of the
#                                       agent; prints seeds, sessions, commands and
#                                       findings
#
# Long runs keep their corpus in build/fuzz/long/<target> (seeded from
# fuzz/corpus/<target>) and crashes in build/fuzz/findings/<target>.  The
# session fuzzer keeps each failing seed's trace in build/fuzz/findings/session
# and its logs in build/fuzz/logs/session-<job>.log.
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
session)
    seconds=${2:-3600}
    jobs=${3:-2}
    kind=${4:-plain}
    vorn_require_jdk
    case "$kind" in
    plain) preset=linux; extra=-DVORN_COMPONENTS=all ;;
    asan) preset=linux-asan; extra= ;;
    tsan) preset=linux-tsan; extra= ;;
    *) echo "tools/fuzz.sh session: no build kind $kind" >&2; exit 2 ;;
    esac
    dir=build/$preset
    cmake --preset "$preset" -DVORN_JDK_HOME="$VORN_JDK" $extra >/dev/null
    cmake --build --preset "$preset" --target drem_session_fuzz -j "$(nproc | awk '{print ($1 > 6) ? 6 : $1}')"
    findings="$root/$build/findings/session"
    mkdir -p "$findings" "$build/logs"
    first=$(date +%s)
    job=0
    while [ $job -lt "$jobs" ]; do
        # Seeds a million apart: no two jobs run the same one.
        DREM_SESSION_FUZZ_SECONDS=$seconds DREM_SESSION_FUZZ_SEED=$((first * 1000 + job * 1000000)) \
            DREM_SESSION_FUZZ_FINDINGS="$findings" DREM_SESSION_FUZZ_GDB=1 \
            "$dir/bin/drem_session_fuzz" --gtest_filter='SessionFuzzLong.*' > "$build/logs/session-$job.log" 2>&1 &
        job=$((job + 1))
    done
    wait || true
    status=0
    job=0
    while [ $job -lt "$jobs" ]; do
        grep -a -A2 '^session fuzz:' "$build/logs/session-$job.log" || { echo "job $job: no figures" >&2; status=1; }
        grep -a '^seed [0-9]*: ' "$build/logs/session-$job.log" && status=1
        job=$((job + 1))
    done
    exit $status
    ;;
*)
    echo "usage: tools/fuzz.sh quick | long [SECONDS] [JOBS] [TARGET...] | session [SECONDS] [JOBS] [plain|asan|tsan]" >&2
    exit 2
    ;;
esac
