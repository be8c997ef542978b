#!/bin/sh
# check-install.sh <cmake> <build dir> <objdump> <wrestool>
# Installs the build into a scratch folder and checks the tree.
set -u
cmake=$1 build=$2 objdump=$3 wrestool=$4
image=$(mktemp -d) symbols=$(mktemp -d)
trap 'rm -rf "$image" "$symbols"' EXIT
status=0
fail() { echo "$*"; status=1; }

tools="jar jstat serialver javadoc jmap jstack rmiregistry jlink jmod jimage jstatd jinfo jcmd jps jfr jconsole"
dlls="drem netwire net ostrel wendal"
expected=$( { for d in $dlls; do echo "bin/$d.dll"; done; for t in $tools; do echo "bin/$t.exe"; done; } | sort)

"$cmake" --install "$build" --prefix "$image" >/dev/null || { echo "cmake --install failed"; exit 1; }
actual=$(cd "$image" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
    fail "the image holds other files than the deliverables:"
    echo "$expected" >"$symbols/expected"
    echo "$actual" >"$symbols/actual"
    diff "$symbols/expected" "$symbols/actual"
fi
[ "$(cd "$image" && find . -mindepth 1 -type d)" = "./bin" ] || fail "the image has folders other than bin/"

# Windows' own DLLs, ours, and the runtime's libraries beside them: the VM
# library, the core runtime library and the launcher library.
system="kernel32 user32 advapi32 msvcrt ws2_32 iphlpapi secur32 winhttp urlmon crypt32 ncrypt bcrypt ole32 oleaut32
  msi shell32 version rpcrt4 dnsapi"
ours="drem netwire net ostrel wendal zephvm zephrt trel"
for f in "$image"/bin/*; do
    name=${f##*/}
    imports=$("$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p')
    [ -n "$imports" ] || fail "$name: no imports read"
    for dll in $imports; do
        base=$(echo "${dll%.*}" | tr 'A-Z' 'a-z')
        case " $(echo $system) $ours " in
            *" $base "*) ;;
            *) fail "$name imports $dll" ;;
        esac
    done
    sections=$("$objdump" -h "$f")
    echo "$sections" | grep -q '\.debug_' && fail "$name still carries its debug information"
    echo "$sections" | grep -q '\.gnu_debuglink' || fail "$name does not name its debug information file"
done

for t in $tools; do
    f="$image/bin/$t.exe"
    [ -f "$f" ] || continue
    resources=$("$wrestool" -l "$f")
    echo "$resources" | grep -q -- '--type=16 --name=1 ' || fail "$t.exe has no version resource"
    # Resource 1 of type 24 is the manifest Windows reads for a program.
    echo "$resources" | grep -q -- '--type=24 --name=1 ' || fail "$t.exe has no manifest"
    "$wrestool" -x --raw --type=24 --name=1 "$f" | grep -q '<assembly' || fail "$t.exe: its manifest is no assembly manifest"
    "$wrestool" -x --raw --type=16 --name=1 "$f" | tr -d '\000' | grep -q "OriginalFilename$t.exe" ||
        fail "$t.exe: its version resource does not name it"
done

# The debug information, apart.
"$cmake" --install "$build" --prefix "$symbols" --component debuginfo >/dev/null || fail "installing debuginfo failed"
for f in $expected; do
    [ -s "$symbols/$f.debug" ] || fail "no debug information for $f"
done

[ $status = 0 ] && echo "image: $(echo "$actual" | wc -l) files, as expected"
exit $status
