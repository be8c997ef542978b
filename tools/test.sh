#!/bin/sh
# The test command: installs what is missing, builds both presets and runs
# both test suites.  Fails when anything fails.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. tools/deps.sh
vorn_install_deps
vorn_install_npm_deps
vorn_require_jdk
jobs=$(nproc)

status=0
cmake --preset linux -DVORN_JDK_HOME="$VORN_JDK" -DVORN_COMPONENTS=all
cmake --build --preset linux -j "$jobs"
ctest --preset linux || status=1

# The agent's malformed-input group again under AddressSanitizer and UBSan.
cmake --preset linux-asan -DVORN_JDK_HOME="$VORN_JDK"
cmake --build --preset linux-asan -j "$jobs"
ctest --preset linux-asan || status=1

# The agent's in-JVM and wire tests again under ThreadSanitizer.
cmake --preset linux-tsan -DVORN_JDK_HOME="$VORN_JDK"
cmake --build --preset linux-tsan -j "$jobs"
ctest --preset linux-tsan || status=1

# The agent compiled by clang with its thread-safety analysis: the locking
# contract the annotations state holds wherever a lock is taken.
cmake --preset linux-clang-tsa -DVORN_JDK_HOME="$VORN_JDK"
cmake --build --preset linux-clang-tsa -j "$jobs" || status=1

# The fuzzing targets: a fixed number of runs each from their seeds.
tools/fuzz.sh quick || status=1

cmake --preset windows -DVORN_JDK_HOME="$VORN_JDK" -DVORN_COMPONENTS=all
cmake --build --preset windows -j "$jobs"
prefix="$root/build/windows/wineprefix"
# Whatever happens, leave no Wine server of ours running.
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT INT TERM
VORN_WINEPREFIX="$prefix" tools/wine-run wineboot -i
ctest --preset windows || status=1

if [ $status = 0 ]; then echo "All tests passed."; else echo "Some tests failed." >&2; fi
exit $status
