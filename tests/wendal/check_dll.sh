#!/bin/sh
# wendal.dll as objdump sees it: exactly the eleven natives, undecorated, and
# the Windows Installer functions imported from msi.dll by ordinal only.
#   check_dll.sh <wendal.dll>
set -u
dll=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll") || { echo "FAIL: objdump cannot read $dll"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' | sort)
expected=$(sort <<'LIST'
Java_vorn_wendal_internal_ExecutableRebrander_iconSwap
Java_vorn_wendal_internal_ExecutableRebrander_lockResource
Java_vorn_wendal_internal_ExecutableRebrander_unlockResource
Java_vorn_wendal_internal_ExecutableRebrander_versionSwap
Java_vorn_wendal_internal_ShortPathUtils_getShortPath
Java_vorn_wendal_internal_WinExeBundler_embedMSI
Java_vorn_wendal_internal_WindowsRegistry_closeRegistryKey
Java_vorn_wendal_internal_WindowsRegistry_comparePaths
Java_vorn_wendal_internal_WindowsRegistry_enumRegistryValue
Java_vorn_wendal_internal_WindowsRegistry_openRegistryKey
Java_vorn_wendal_internal_WindowsRegistry_readDwordValue
LIST
)
[ "$exports" = "$expected" ] || fail "exports differ:
$exports"

# Import entries of msi.dll: "<vma> <ordinal in hex> <none>" when by ordinal.
msi=$(echo "$dump" | sed -n '/DLL Name: msi.dll/,/^$/p' | sed '1,2d;/^$/d')
echo "$msi"
ordinals=$(echo "$msi" | awk '{ print $2 }' | sed 's/^0*//' | sort | tr '\n' ' ')
[ "$ordinals" = "20 5c 73 76 8 9f a0 " ] || fail "msi.dll ordinals: $ordinals"
echo "$msi" | awk '$3 != "<none>" { exit 1 }' || fail "msi.dll imports by name"

[ "$failures" = 0 ] && echo "wendal.dll exports and imports check out"
exit "$failures"
