#!/bin/sh
# Every export of the network library (each JNIEXPORT definition in the
# given source folder) must consist of one statement, "return guarded(...)",
# the catch-all boundary of boundary.h: then no C++ exception can unwind
# into the virtual machine or into another native library.
set -eu
dir=$1
status=0
count=0
for f in "$dir"/*.cpp; do
    # One line per definition: from JNIEXPORT to the first token of its body.
    heads=$(tr '\n' ' ' < "$f" | grep -oE 'JNIEXPORT[^;{]*\{[[:space:]]*[A-Za-z_]+[[:space:]]*[A-Za-z_]*[[:space:]]*\(?' || true)
    [ -n "$heads" ] || continue
    while IFS= read -r head; do
        count=$((count + 1))
        case "$head" in
            *"{ return guarded("*|*"{ return guarded ("*) ;;
            *)
                name=$(printf '%s\n' "$head" | grep -oE 'JNICALL[[:space:]]+[A-Za-z0-9_]+' | awk '{print $2}')
                echo "$f: export $name does not run its body through guarded()" >&2
                status=1 ;;
        esac
    done <<EOT
$(printf '%s\n' "$heads" | tr -s ' ')
EOT
done
if [ "$count" = 0 ]; then
    echo "no export found in $dir" >&2
    exit 1
fi
[ $status = 0 ] && echo "$count exports, each through guarded()"
exit $status
