#!/bin/sh
# The main job: builds every deliverable for both targets and runs each one
# that exists.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. tools/deps.sh
vorn_install_deps
vorn_require_jdk
jobs=$(nproc)

cmake --preset linux -DVORN_JDK_HOME="$VORN_JDK" -DVORN_COMPONENTS=all >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --preset windows -DVORN_JDK_HOME="$VORN_JDK" -DVORN_COMPONENTS=all >/dev/null
cmake --build --preset windows -j "$jobs"

lin=build/linux
win=build/windows/bin
prefix="$root/build/windows/wineprefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT INT TERM
wine_run() { VORN_WINEPREFIX="$prefix" tools/wine-run "$@"; }

echo "== JVM host"
"$lin/bin/jvmhost" -cp "$lin/fixtures/tools" Hello print "from the main job"

if [ -f "$lin/lib/libdrem.so" ]; then
    echo "== drem (Linux build): help"
    "$lin/bin/jvmhost" "-agentpath:$lin/lib/libdrem.so=help" -cp "$lin/fixtures/tools" Hello
fi
check_dll() {
    dll=$1; shift
    if [ -f "$win/$dll" ]; then
        echo "== $dll under Wine"
        wine_run "$win/winload.exe" "$win/$dll" "$@"
    fi
}
check_dll zephvm.dll VmCurrentTimeMillis vmIsStaticallyLinked
check_dll drem.dll Agent_OnLoad Agent_OnUnload
check_dll netwire.dll dremTransport_OnLoad
check_dll net.dll JNI_OnLoad
check_dll ostrel.dll
check_dll wendal.dll
for exe in "$win"/*.exe; do
    case "$(basename "$exe")" in *_test.exe|winload.exe) continue ;; esac
    echo "== $(basename "$exe") under Wine"
    wine_run "$exe" -version || true
done
echo "Main job done."
