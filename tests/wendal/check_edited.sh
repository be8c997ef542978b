#!/bin/sh
# Reads back, with tools that share no code with Windows or Wine, what
# wendal_dll_test left in the edited folder: wrestool (icoutils) and objdump.
#   check_edited.sh <edited dir> <with_code.msi>
set -u
dir=$1
msi=$2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

exe=$dir/rebranded.exe
list=$(wrestool -l "$exe") || fail "wrestool cannot list $exe"
echo "$list"
for id in 1 2 3; do
    echo "$list" | grep -q -- "--type=3 --name=$id --language=1033 " || fail "RT_ICON $id missing"
done
echo "$list" | grep -q -- "--type=14 --name=1 --language=1033 .*size=48\]" || fail "RT_GROUP_ICON 1 of 48 bytes missing"
[ "$(echo "$list" | grep -c -- '--type=16 ')" = 1 ] || fail "expected exactly one version resource"
echo "$list" | grep -q -- "--type=10 --name=7 " || fail "unrelated RT_RCDATA 7 lost"

# The group directory and its icons, put back together as an .ico file,
# are the file the test swapped in.
wrestool -x --type=14 --name=1 -o "$tmp/group.ico" "$exe" || fail "cannot extract the icon group"
# (wrestool appends a few bytes past the last image; compare what the
# directory covers.)
cmp -n "$(wc -c < "$dir/new.ico")" "$tmp/group.ico" "$dir/new.ico" || fail "extracted icons differ from new.ico"

# Version resource: root header, key, the fixed part's first six fields.
wrestool -x --raw --type=16 --name=1 -o "$tmp/version.bin" "$exe" || fail "cannot extract the version"
fixed=$(od -A n -t x4 -j 40 -N 24 "$tmp/version.bin" | tr -s ' \n' ' ' | sed 's/^ //;s/ $//')
[ "$fixed" = "feef04bd 00010000 00010002 00030004 00050006 00070008" ] || fail "fixed file info: $fixed"
key=$(dd if="$tmp/version.bin" bs=1 skip=6 count=30 2>/dev/null | iconv -f UTF-16LE -t UTF-8)
[ "$key" = "VS_VERSION_INFO" ] || fail "root key: $key"
strings=$(iconv -f UTF-16LE -t UTF-8 < "$tmp/version.bin" 2>/dev/null | tr '\0' '\n')
for text in "CompanyName" "Vorn Éditeur" "ProductName" "Rebranded" "040904B0" "VarFileInfo" "Translation"; do
    echo "$strings" | grep -q -F "$text" || fail "version resource lacks '$text'"
done

# objdump walks the rewritten PE's resource tree on its own: one line per
# leaf, "type name language size" in objdump's hex.
dump=$("$objdump" -p "$exe") || fail "objdump cannot read $exe"
leaves=$(echo "$dump" | sed -n '/The .rsrc Resource Directory section/,/^$/p' | awk '
    function id(line) { sub(/.*ID: /, "", line); sub(/,.*/, "", line); return line }
    /^[0-9a-f]+   Entry: ID:/ { type = id($0); next }
    /^[0-9a-f]+     Entry: ID:/ { name = id($0); next }
    /^[0-9a-f]+       Entry: ID:/ { lang = id($0); next }
    /Leaf:/ { size = $0; sub(/.*Size: /, "", size); sub(/,.*/, "", size); print type, name, lang, size }')
echo "$leaves"
for leaf in "0x000003 0x000001 0x000409 0x000468" "0x000003 0x000002 0x000409 0x0010a8" \
            "0x000003 0x000003 0x000409 0x0025a8" "0x00000e 0x000001 0x000409 0x000030"; do
    echo "$leaves" | grep -q -x -F "$leaf" || fail "objdump: no resource leaf '$leaf'"
done
[ "$(echo "$leaves" | grep -c '^0x000010 ')" = 1 ] || fail "objdump: expected one RT_VERSION leaf"

# The bundled installer database and its product code.
bundle=$dir/bundle.exe
wrestool -x --raw --type=10 --name=MSI -o "$tmp/msi.bin" "$bundle" || fail "no MSI resource"
cmp "$tmp/msi.bin" "$msi" || fail "MSI resource differs from $msi"
wrestool -x --raw --type=10 --name=PRODUCT_CODE -o "$tmp/code.bin" "$bundle" || fail "no PRODUCT_CODE resource"
[ "$(cat "$tmp/code.bin")" = "{A1B2C3D4-0000-1111-2222-333344445555}" ] || fail "product code: $(cat "$tmp/code.bin")"
[ "$(wc -c < "$tmp/code.bin")" -eq 38 ] || fail "product code is not 38 bytes"

[ "$failures" = 0 ] && echo "edited executables check out"
exit "$failures"
