#!/bin/sh
# net2_netns.sh <wine-run> <net_test.exe> <fixture dir> <wine prefix>
# Runs the interface, name-server and address-change tests of net_test.exe
# in a private mount and network namespace with interfaces of their own:
#   lo      up
#   vorn0   veth, 02:11:22:33:44:55, MTU 1400, up: 192.168.1.7/24,
#           192.168.1.8/24, fd00::7/64, fe80::7/64
#   vorn1   its peer, 02:11:22:33:44:56, MTU 9000, up, no address
#   vorn2   veth, 02:11:22:33:44:57, down: 10.9.0.1/16
#   vorn3   its peer, down
# and the fixture resolver file over /etc/resolv.conf.  Wine runs with a
# prefix of its own so that its server and devices see this namespace.
wine_run=$1 exe=$2 fixtures=$3 prefix=$4
if ! unshare -rmn true 2>/dev/null; then
    echo "net2_test_netns: user, mount and network namespaces are not permitted here; skipping"
    exit 77
fi
signals=$(mktemp -d)
export VORN_WINEPREFIX="$prefix" VORN_NET2_NETNS=1 VORN_NET2_SIGNALS="$signals"
unshare -rmn sh -c '
    set -e
    fixtures=$1 wine_run=$2 exe=$3 prefix=$4
    # Only the addresses given here, no generated link-local ones.
    echo 1 > /proc/sys/net/ipv6/conf/default/addr_gen_mode
    ip link set lo up
    ip link add vorn0 type veth peer name vorn1
    ip link set vorn0 address 02:11:22:33:44:55 mtu 1400
    ip link set vorn1 address 02:11:22:33:44:56 mtu 9000
    ip link add vorn2 type veth peer name vorn3
    ip link set vorn2 address 02:11:22:33:44:57
    ip link set vorn0 up
    ip link set vorn1 up
    ip addr add 192.168.1.7/24 dev vorn0
    ip addr add 192.168.1.8/24 dev vorn0
    ip -6 addr add fd00::7/64 dev vorn0 nodad
    ip -6 addr add fe80::7/64 dev vorn0 nodad
    ip addr add 10.9.0.1/16 dev vorn2
    mount --bind "$fixtures/net2-resolv.conf" /etc/resolv.conf
    # The address-change test asks for an address through a file.
    (
        for i in $(seq 600); do
            if [ -e "$VORN_NET2_SIGNALS/add-address" ]; then
                ip addr add 192.168.77.1/24 dev vorn1
                touch "$VORN_NET2_SIGNALS/address-added"
                break
            fi
            sleep 0.1
        done
    ) &
    watcher=$!
    set +e
    "$wine_run" "$exe" --gtest_color=no --gtest_filter="NetIfNamespace*:DnsNamespace*:AddrChangeNamespace*"
    rc=$?
    kill $watcher 2>/dev/null
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null
    WINEPREFIX="$prefix" wineserver -w 2>/dev/null
    exit $rc
' sh "$fixtures" "$wine_run" "$exe" "$prefix"
rc=$?
rm -rf "$signals"
exit $rc
