#!/bin/sh
# Every Windows DLL and EXE of the build must run with system DLLs (and the
# build's own DLLs) only: no libgcc, libstdc++ or winpthread DLLs.
bin=$1
objdump=x86_64-w64-mingw32-objdump
status=0
found=0
for f in "$bin"/*.dll "$bin"/*.exe; do
    [ -f "$f" ] || continue
    found=1
    for dll in $($objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
        case "$dll" in
            libgcc*|libstdc++*|libwinpthread*|*mingw*)
                echo "$(basename "$f") imports $dll"; status=1 ;;
        esac
    done
done
[ $found = 1 ] || { echo "no Windows binaries in $bin"; exit 1; }
exit $status
