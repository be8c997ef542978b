#!/bin/sh
# The main job: builds both targets, debugs a sample program over the wire,
# runs a scripted session of the command-line debugger, then loads each
# Windows DLL under Wine and runs a tool launcher.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. tools/deps.sh
vorn_install_deps
vorn_require_jdk
jobs=$(nproc)

cmake --preset linux-release -DVORN_JDK_HOME="$VORN_JDK" -DVORN_COMPONENTS=all >/dev/null
cmake --build --preset linux-release -j "$jobs"
cmake --preset windows -DVORN_JDK_HOME="$VORN_JDK" -DVORN_COMPONENTS=all >/dev/null
cmake --build --preset windows -j "$jobs"

lin=build/linux-release
win=build/windows/bin
prefix="$root/build/windows/wineprefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT INT TERM
wine_run() { VORN_WINEPREFIX="$prefix" tools/wine-run "$@"; }

echo "== drem: a debugger session with the sample program"
# dremclient starts the sample under the agent, reads the listening line,
# connects, prints what the VM tells, disposes, and waits for the sample.
"$lin/bin/dremclient" --launch "$lin/bin/jvmhost" \
    "-agentpath:$lin/lib/libdrem.so=transport=netwire,server=y,suspend=y,address=0" \
    "-Dzeph.boot.library.path=$lin/lib" -cp "$lin/fixtures/sample" Sample

echo "== dremdb: a debugging session with the Basket sample"
# The command-line debugger launches Basket under the agent and reads this
# script from its standard input, one result block per command.
checkout=$(grep -n '// @checkout' tools/sample/Basket.java | cut -d: -f1)
"$lin/bin/dremdb" -cp "$lin/fixtures/sample" --sourcepath tools/sample Basket <<EOF
break Basket:$checkout
catch java.lang.IllegalStateException
run
where
locals
print this.owner
print prices[1]
set this.prices[1] = 100
step
next
where
finish
print Basket.discountPercent
set Basket.discountPercent = 0
next
locals
run
print amount
where
run
EOF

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
echo "== toollauncher: jar, the Linux host build, for real"
"$lin/bin/jar" --version
echo "== toollauncher: jar.exe under Wine, with the launcher library stand-in"
wine_run "$win/jar.exe" --version
echo "Main job done."
