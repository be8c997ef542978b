#!/bin/sh
# run_in_netns.sh <wine-run> <net_test.exe> <fixture dir> <wine prefix>
# Runs the namespace tests of net_test.exe in a private mount and network
# namespace: the fixture hosts file over /etc/hosts, only loopback as network.
wine_run=$1 exe=$2 fixtures=$3 prefix=$4
if ! unshare -rmn true 2>/dev/null; then
    echo "net_test_netns: user, mount and network namespaces are not permitted here; skipping"
    exit 77
fi
export VORN_WINEPREFIX="$prefix" VORN_NET_NETNS=1
exec unshare -rmn sh -c '
    set -e
    mount --bind "$1/hosts" /etc/hosts
    # Without a resolv.conf the resolver asks loopback anyway.
    if [ -f /etc/resolv.conf ]; then mount --bind "$1/resolv.conf" /etc/resolv.conf; fi
    if [ -e /etc/gai.conf ]; then mount --bind "$1/gai.conf" /etc/gai.conf; fi
    ip link set lo up
    # The resolver orders addresses it can reach by the hosts file.
    ip addr add 192.0.2.5/32 dev lo
    ip addr add 192.0.2.6/32 dev lo
    ip -6 addr add fd00::5/128 dev lo
    set +e
    # Without the right to bind privileged ports, bind reports WSAEACCES.
    VORN_NET_NO_BIND_SERVICE=1 setpriv --bounding-set -net_bind_service \
        "$2" "$3" --gtest_color=no --gtest_filter="Resolver*:ReachNetNs*:SockOpt.Bind*"
    rc=$?
    WINEPREFIX="$4" wineserver -k 2>/dev/null
    WINEPREFIX="$4" wineserver -w 2>/dev/null
    exit $rc
' sh "$fixtures" "$wine_run" "$exe" "$prefix"
