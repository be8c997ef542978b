#!/bin/sh
# The main job: builds both targets, debugs a sample program over the wire,
# runs a scripted session of the command-line debugger, then installs the
# Windows release build into a runtime image, loads each of its DLLs under
# Wine, serves a debugger session from the Windows agent and runs a tool
# launcher.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. tools/deps.sh
vorn_install_deps
vorn_require_jdk
jobs=$(nproc)

cmake --preset linux-release -DVORN_JDK_HOME="$VORN_JDK" -DVORN_COMPONENTS=all >/dev/null
cmake --build --preset linux-release -j "$jobs"
cmake --preset windows-release -DVORN_JDK_HOME="$VORN_JDK" -DVORN_COMPONENTS=all >/dev/null
cmake --build --preset windows-release -j "$jobs"

lin=build/linux-release
winbuild=build/windows-release
win=$winbuild/bin
image=$winbuild/image
prefix="$root/$winbuild/wineprefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT INT TERM
export VORN_WINEPREFIX="$prefix"
wine_run() { tools/wine-run "$@"; }
# Wine's drive Z: is the Unix root.
winpath() { echo "Z:$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" | tr / '\\'; }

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

echo "== the Windows runtime image (release build, cmake --install)"
rm -rf "$image"
cmake --install "$winbuild" --prefix "$image" >/dev/null
(cd "$image" && find . -type f | sort)

check_dll() {
    dll=$1; shift
    echo "== $dll under Wine"
    wine_run "$win/winload.exe" "$dll" "$@"
}
# The virtual machine library is outside the image: the build's stand-in.
check_dll "$win/zephvm.dll" VmCurrentTimeMillis vmIsStaticallyLinked
check_dll "$image/bin/drem.dll" Agent_OnLoad Agent_OnUnload
check_dll "$image/bin/netwire.dll" dremTransport_OnLoad
check_dll "$image/bin/net.dll" JNI_OnLoad
check_dll "$image/bin/ostrel.dll"
check_dll "$image/bin/wendal.dll"

echo "== drem.dll under Wine: a debugger session from Linux"
# The image's agent in the JVM TI stand-in host, its transport found on the
# boot library path; the Linux dremclient reads the listening line,
# connects through loopback, reports and disposes; the host then reads the
# end of its input and ends.
"$lin/bin/dremclient" --launch tools/wine-run "$win/drem_winhost.exe" \
    "-Dzeph.boot.library.path=$(winpath "$image/bin")" \
    "-agentpath:$(winpath "$image/bin/drem.dll")=transport=netwire,server=y,suspend=y,address=0" </dev/null

echo "== toollauncher: jar, the Linux host build, for real"
"$lin/bin/jar" --version
echo "== toollauncher: the image's jar.exe under Wine, with the build's launcher library stand-in"
WINEPATH="$(winpath "$win")" wine_run "$image/bin/jar.exe" --version
echo "Main job done."
