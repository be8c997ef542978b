// The natives of java.net.NetworkInterface: interfaces, their addresses and
// their properties from the IP helper library's tables.
#include "net_util.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "entry_points.h"
#include "handles.h"
#include "mib_tables.h"
#include "zephrt.h"

namespace {

using winapi::ipHelper;

constexpr const char* kSocketException = "java/net/SocketException";
// Marks a collected address that has no prefix length. collectAddresses stores it for anycast rows
// and newBinding tests for it. Valid prefixes end at 32 for IPv4 and 128 for IPv6, so the marker
// cannot be mistaken for one.
constexpr UCHAR kNoPrefix = 255;

// Class references and member ids filled by NetworkInterface.init through networkInterfaceGroup.
// The code that builds objects uses them without a check, so init must have succeeded before a
// native here creates anything.
struct NetworkInterfaceCache {
    jclass ni_class = nullptr;
    jfieldID ni_nameID = nullptr;
    jfieldID ni_displayNameID = nullptr;
    jfieldID ni_indexID = nullptr;
    jfieldID ni_addrsID = nullptr;
    jfieldID ni_bindsID = nullptr;
    jfieldID ni_childsID = nullptr;
    jmethodID ni_ctrID = nullptr;

    jclass ifa_class = nullptr;
    jmethodID ifa_ctrID = nullptr;
    jfieldID ifa_addressID = nullptr;
    jfieldID ifa_broadcastID = nullptr;
    jfieldID ifa_maskLengthID = nullptr;

    // Guards this cache only. The InetAddress ids used alongside it live in inetCache under flags
    // of their own, which is why init makes a second call for them.
    jcache::DoneFlag done;
};
NetworkInterfaceCache niCache;

using namespace jcache;
// The leading number ties a member to its class: 0 is the class handed to init, 1 is
// InterfaceAddress, found by name. JNI resolves members by name and signature together, so both
// strings must match the Java declarations exactly.
constexpr Lookup networkInterfaceGroup[] = {
    givenClass(0, &niCache.ni_class),
    field(0, "name", "Ljava/lang/String;", &niCache.ni_nameID),
    field(0, "displayName", "Ljava/lang/String;", &niCache.ni_displayNameID),
    field(0, "index", "I", &niCache.ni_indexID),
    field(0, "addrs", "[Ljava/net/InetAddress;", &niCache.ni_addrsID),
    field(0, "bindings", "[Ljava/net/InterfaceAddress;", &niCache.ni_bindsID),
    field(0, "childs", "[Ljava/net/NetworkInterface;", &niCache.ni_childsID),
    method(0, "<init>", "()V", &niCache.ni_ctrID),
    findClass(1, "java/net/InterfaceAddress", &niCache.ifa_class),
    method(1, "<init>", "()V", &niCache.ifa_ctrID),
    field(1, "address", "Ljava/net/InetAddress;", &niCache.ifa_addressID),
    field(1, "broadcast", "Ljava/net/Inet4Address;", &niCache.ifa_broadcastID),
    field(1, "maskLength", "S", &niCache.ifa_maskLengthID),
};

// Every failing IP helper call is reported the same way: the code becomes
// the thread's last error and the function's name the message.
void throwIpHelperError(JNIEnv* env, DWORD code, const char* function) {
    // IP helper functions return their error instead of setting it, while the throwing helper
    // reads the thread's last error. Nothing may come between these two calls, since it could
    // replace the code.
    SetLastError(code);
    RtThrowByNameWithLastError(env, kSocketException, function);
}

// Accepts a unicast row only once duplicate address detection has left it usable: preferred, or
// deprecated but still valid. Tentative, duplicate and invalid rows are neither listed nor matched
// as an owner.
bool counts(const MIB_UNICASTIPADDRESS_ROW& row) {
    return row.DadState == IpDadStateDeprecated || row.DadState == IpDadStatePreferred;
}

// The unicast and anycast address tables of one call.
struct AddressTables {
    // findAddressOwner returns pointers into these tables, so such a pointer is good only as long
    // as this object lives.
    MibTable<MIB_UNICASTIPADDRESS_TABLE> unicast;
    MibTable<MIB_ANYCASTIPADDRESS_TABLE> anycast;
};

// Fetches both tables or fails with SocketException pending. Callers must return at once on false,
// because the code that walks the tables dereferences them without a null check.
bool fetchAddressTables(JNIEnv* env, AddressTables& tables) {
    // AF_UNSPEC brings IPv4 and IPv6 rows in one table. Without IPv6 support only IPv4 rows are
    // requested, so no Inet6Address gets built from them.
    ADDRESS_FAMILY family = netFlags.ipv6Available ? AF_UNSPEC : AF_INET;
    DWORD rc = callEntry(ipHelper.GetUnicastIpAddressTable, family, tables.unicast.addressof());
    if (rc != NO_ERROR) {
        throwIpHelperError(env, rc, "GetUnicastIpAddressTable");
        return false;
    }
    rc = callEntry(ipHelper.GetAnycastIpAddressTable, family, tables.anycast.addressof());
    if (rc != NO_ERROR) {
        // Drops the first table so that a failure does not leave half a pair behind. This comes
        // before the throw, as freeing memory might otherwise disturb the last error stored there.
        tables.unicast.reset();
        throwIpHelperError(env, rc, "GetAnycastIpAddressTable");
        return false;
    }
    return true;
}

// Holds copies of the row data, so the list does not point into the system tables.
struct CollectedAddress {
    SOCKADDR_INET address;
    UCHAR prefixLength;
};

// The interface's addresses in the order Java lists them: anycast rows
// last-to-first, then unicast rows last-to-first.
std::vector<CollectedAddress> collectAddresses(const NET_LUID& luid, const AddressTables& tables,
                                               bool& outOfMemory) {
    std::vector<CollectedAddress> list;
    // Tells an interface without addresses, which is a valid empty list, from a list that could
    // not be allocated. The caller raises the Java exception.
    outOfMemory = false;
    try {
        const auto* anycast = tables.anycast.get();
        // The test reads the index before decrementing it, so three entries are visited as 2, 1, 0
        // and an empty table is skipped without the unsigned index wrapping round.
        for (ULONG i = anycast->NumEntries; i-- > 0;) {
            if (anycast->Table[i].InterfaceLuid.Value == luid.Value) {
                list.push_back({anycast->Table[i].Address, kNoPrefix});
            }
        }
        const auto* unicast = tables.unicast.get();
        for (ULONG i = unicast->NumEntries; i-- > 0;) {
            const auto& row = unicast->Table[i];
            // Unlike the anycast loop above, this one also filters by address state, so an address
            // still under duplicate detection stays out of the Java object.
            if (row.InterfaceLuid.Value == luid.Value && counts(row)) {
                list.push_back({row.Address, row.OnLinkPrefixLength});
            }
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
        // Discards what was gathered before the failure, so a partial list cannot pass for a
        // complete one.
        list.clear();
    }
    return list;
}

jobject newInet4(JNIEnv* env, ULONG networkOrderAddress) {
    LocalRef<jobject> obj(env, env->NewObject(inetCache.ia4_class, inetCache.ia4_ctrID));
    if (!obj) {
        return nullptr;
    }
    setHolderAddress(env, obj.get(), static_cast<int>(ntohl(networkOrderAddress)));
    return env->ExceptionCheck() ? nullptr : obj.release();
}

// The address object of an entry, or null with an exception pending (if any).
jobject newAddressObject(JNIEnv* env, const CollectedAddress& entry, jobject netif) {
    const SOCKADDR_INET& sa = entry.address;
    if (sa.si_family == AF_INET) {
        return newInet4(env, sa.Ipv4.sin_addr.s_addr);
    }
    // An entry of neither family gives null with no exception raised here. createNetworkInterface
    // then gives up the whole interface rather than skipping the entry.
    if (sa.si_family != AF_INET6) {
        return nullptr;
    }
    LocalRef<jobject> addr(env, env->NewObject(inetCache.ia6_class, inetCache.ia6_ctrID));
    if (!addr ||
        !setInet6Bytes(env, addr.get(), reinterpret_cast<const jbyte*>(&sa.Ipv6.sin6_addr))) {
        return nullptr;
    }
    // Scope id zero means no scope, and the Java fields keep their defaults. Otherwise both the
    // number and the interface are recorded. The netif object is still being filled at this point,
    // but only its reference is stored.
    if (sa.Ipv6.sin6_scope_id != 0) {
        if (!setInet6ScopeId(env, addr.get(), static_cast<int>(sa.Ipv6.sin6_scope_id)) ||
            !setInet6ScopeInterface(env, addr.get(), netif)) {
            return nullptr;
        }
    }
    return env->ExceptionCheck() ? nullptr : addr.release();
}

// The InterfaceAddress of an entry: the address, and for a unicast row the
// prefix length and (IPv4 only) the broadcast address.
jobject newBinding(JNIEnv* env, const CollectedAddress& entry, jobject addr) {
    LocalRef<jobject> binding(env, env->NewObject(niCache.ifa_class, niCache.ifa_ctrID));
    if (!binding) {
        return nullptr;
    }
    env->SetObjectField(binding.get(), niCache.ifa_addressID, addr);
    // Anycast entries skip this block, so their maskLength keeps the Java default 0 and their
    // broadcast stays null. IPv6 unicast entries get the length but no broadcast.
    if (entry.prefixLength != kNoPrefix) {
        env->SetShortField(binding.get(), niCache.ifa_maskLengthID,
                           static_cast<jshort>(entry.prefixLength));
        if (entry.address.si_family == AF_INET) {
            ULONG mask = 0;
            DWORD rc =
                callEntry(ipHelper.ConvertLengthToIpv4Mask, ULONG{entry.prefixLength}, &mask);
            // A prefix above 32 is rejected here, and the error ends the creation of the whole
            // interface.
            if (rc != NO_ERROR) {
                throwIpHelperError(env, rc, "ConvertLengthToIpv4Mask");
                return nullptr;
            }
            LocalRef<jobject> broadcast(env,
                                        newInet4(env, entry.address.Ipv4.sin_addr.s_addr | ~mask));
            if (!broadcast) {
                return nullptr;
            }
            env->SetObjectField(binding.get(), niCache.ifa_broadcastID, broadcast.get());
        }
    }
    return env->ExceptionCheck() ? nullptr : binding.release();
}

// The cast relies on wchar_t being a 16-bit UTF-16 unit on Windows, the same as jchar. The text
// must be zero-terminated, since its length is measured here.
jstring newWideString(JNIEnv* env, const wchar_t* text) {
    return env->NewString(reinterpret_cast<const jchar*>(text),
                          static_cast<jsize>(std::wcslen(text)));
}

// Builds the complete Java object from one interface row and the shared address tables. The object
// is handed out only when every step worked; otherwise the half-filled one is dropped and null
// returned. The row must already hold its LUID, index and description, because nothing is queried
// again except the name.
jobject createNetworkInterface(JNIEnv* env, const MIB_IF_ROW2& ifRow, const AddressTables& tables) {
    LocalRef<jobject> netif(env, env->NewObject(niCache.ni_class, niCache.ni_ctrID));
    if (!netif) {
        return nullptr;
    }
    // The Java name is derived from the LUID rather than read from the row, and getByName0 does
    // the reverse conversion. The two must stay inverse for a listed name to be found again.
    wchar_t name[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    DWORD rc = callEntry(ipHelper.ConvertInterfaceLuidToNameW, &ifRow.InterfaceLuid, name,
                         SIZE_T{NDIS_IF_MAX_STRING_SIZE + 1});
    if (rc != NO_ERROR) {
        throwIpHelperError(env, rc, "ConvertInterfaceLuidToNameW");
        return nullptr;
    }
    LocalRef<jstring> jname(env, newWideString(env, name));
    if (!jname) {
        return nullptr;
    }
    env->SetObjectField(netif.get(), niCache.ni_nameID, jname.get());
    // One element larger than what is copied and zeroed first, so the text ends in a zero even if
    // the source fills all the copied characters.
    wchar_t description[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    std::wmemcpy(description, ifRow.Description, NDIS_IF_MAX_STRING_SIZE);
    LocalRef<jstring> displayName(env, newWideString(env, description));
    if (!displayName) {
        return nullptr;
    }
    env->SetObjectField(netif.get(), niCache.ni_displayNameID, displayName.get());
    env->SetIntField(netif.get(), niCache.ni_indexID, static_cast<jint>(ifRow.InterfaceIndex));

    bool outOfMemory = false;
    std::vector<CollectedAddress> list = collectAddresses(ifRow.InterfaceLuid, tables, outOfMemory);
    if (outOfMemory) {
        RtThrowOutOfMemory(env, "native heap");
        return nullptr;
    }
    // Both arrays get this size and are filled in step: bindings[i] describes the same address as
    // addrs[i]. An interface without addresses gets two empty arrays, not null.
    auto count = static_cast<jsize>(list.size());
    LocalRef<jobjectArray> addrs(env, env->NewObjectArray(count, inetCache.ia_class, nullptr));
    if (!addrs) {
        return nullptr;
    }
    LocalRef<jobjectArray> bindings(env, env->NewObjectArray(count, niCache.ifa_class, nullptr));
    if (!bindings) {
        return nullptr;
    }
    for (jsize i = 0; i < count; ++i) {
        const CollectedAddress& entry = list[static_cast<size_t>(i)];
        // The references of this pass are held in scoped holders, so a long address list does not
        // pile up JNI local references.
        LocalRef<jobject> addr(env, newAddressObject(env, entry, netif.get()));
        if (!addr) {
            return nullptr;
        }
        LocalRef<jobject> binding(env, newBinding(env, entry, addr.get()));
        if (!binding) {
            return nullptr;
        }
        env->SetObjectArrayElement(addrs.get(), i, addr.get());
        env->SetObjectArrayElement(bindings.get(), i, binding.get());
        // A failed array store leaves an exception pending, and creating the next objects with one
        // pending is not allowed in JNI.
        if (env->ExceptionCheck()) {
            return nullptr;
        }
    }
    env->SetObjectField(netif.get(), niCache.ni_addrsID, addrs.get());
    env->SetObjectField(netif.get(), niCache.ni_bindsID, bindings.get());
    // No child interfaces are worked out here. The field gets an empty array, so Java code can
    // iterate over it without a null check.
    LocalRef<jobjectArray> childs(env, env->NewObjectArray(0, niCache.ni_class, nullptr));
    if (!childs) {
        return nullptr;
    }
    env->SetObjectField(netif.get(), niCache.ni_childsID, childs.get());
    return env->ExceptionCheck() ? nullptr : netif.release();
}

// The interface of a prepared row (index or LUID set); null without an
// exception when there is no such interface.
jobject findByRow(JNIEnv* env, MIB_IF_ROW2& ifRow) {
    // The tables are fetched before the row is looked up, so a table failure is reported even when
    // the interface does not exist.
    AddressTables tables;
    if (!fetchAddressTables(env, tables)) {
        return nullptr;
    }
    DWORD rc = callEntry(ipHelper.GetIfEntry2, &ifRow);
    // Only this code means that no interface matches. Other failures raise SocketException, so
    // callers can tell absence from error by the pending exception.
    if (rc == ERROR_FILE_NOT_FOUND) {
        return nullptr;
    }
    if (rc != NO_ERROR) {
        throwIpHelperError(env, rc, "GetIfEntry2");
        return nullptr;
    }
    return createNetworkInterface(env, ifRow, tables);
}

jobject findByLuid(JNIEnv* env, const NET_LUID& luid) {
    // The rest of the row is zeroed because GetIfEntry2 uses its LUID and index as the search key.
    // Leftover bytes would select a wrong interface.
    MIB_IF_ROW2 ifRow{};
    ifRow.InterfaceLuid = luid;
    return findByRow(env, ifRow);
}

// Copies the table's address into the library's own union so that the exported comparison can be
// reused. False may also mean that an exception is pending, which findOwnerIn checks.
bool matches(JNIEnv* env, const SOCKADDR_INET& address, jobject iaObj) {
    SOCKETADDRESS sa{};
    static_assert(sizeof(SOCKADDR_INET) <= sizeof(SOCKETADDRESS));
    std::memcpy(&sa, &address, sizeof address);
    return NET_SockaddrEqualsInetAddress(env, &sa, iaObj) == JNI_TRUE;
}

// Linear search shared by both tables, whose rows name the address and LUID fields alike. The
// accept test runs first, so rejected rows cost no JNI work. The result points into the table and
// is null both for no match and for an exception.
template <typename Table, typename Accept>
const NET_LUID* findOwnerIn(JNIEnv* env, const Table* table, jobject iaObj, Accept accept) {
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        if (accept(table->Table[i]) && matches(env, table->Table[i].Address, iaObj)) {
            return &table->Table[i].InterfaceLuid;
        }
        // A comparison can fail with an exception, for instance on a null address holder. Stopping
        // here avoids comparing further rows while it is pending.
        if (env->ExceptionCheck()) {
            return nullptr;
        }
    }
    return nullptr;
}

// The row the address belongs to: counted unicast rows first, then anycast.
const NET_LUID* findAddressOwner(JNIEnv* env, const AddressTables& tables, jobject iaObj) {
    const NET_LUID* owner = findOwnerIn(env, tables.unicast.get(), iaObj, counts);
    // With an exception pending the anycast search must not start, even though no owner was found.
    if (owner != nullptr || env->ExceptionCheck()) {
        return owner;
    }
    return findOwnerIn(env, tables.anycast.get(), iaObj,
                       [](const MIB_ANYCASTIPADDRESS_ROW&) { return true; });
}

// GetIfEntry2 for an index; false with "GetIfEntry2" thrown.
bool interfaceRow(JNIEnv* env, jint index, MIB_IF_ROW2& ifRow) {
    ifRow = MIB_IF_ROW2{};
    ifRow.InterfaceIndex = static_cast<NET_IFINDEX>(index);
    DWORD rc = callEntry(ipHelper.GetIfEntry2, &ifRow);
    if (rc != NO_ERROR) {
        throwIpHelperError(env, rc, "GetIfEntry2");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_java_net_NetworkInterface_init(JNIEnv* env, jclass cls) {
    return guarded(env, [&] {
        if (!fillOnce(env, niCache.done, networkInterfaceGroup, cls)) {
            return;
        }
        // Creating addresses relies on the ids in inetCache, so they are loaded here too. This is
        // skipped when the first group failed, as its exception is then pending.
        initInetAddressIDs(env);
    });
}

JNIEXPORT jobjectArray JNICALL Java_java_net_NetworkInterface_getAll(JNIEnv* env, jclass cls) {
    return guarded(env, nullptr, [&]() -> jobjectArray {
        MibTable<MIB_IF_TABLE2> ifTable;
        DWORD rc = callEntry(ipHelper.GetIfTable2, ifTable.addressof());
        if (rc != NO_ERROR) {
            throwIpHelperError(env, rc, "GetIfTable2");
            return nullptr;
        }
        auto count = static_cast<jsize>(ifTable.get()->NumEntries);
        LocalRef<jobjectArray> all(env, env->NewObjectArray(count, cls, nullptr));
        if (!all) {
            return nullptr;
        }
        // One pair of tables serves all interfaces, so they share a single snapshot of the
        // addresses and the system is asked only once.
        AddressTables tables;
        if (!fetchAddressTables(env, tables)) {
            return nullptr;
        }
        for (jsize i = 0; i < count; ++i) {
            LocalRef<jobject> netif(
                env, createNetworkInterface(env, ifTable.get()->Table[i], tables));
            // One interface that cannot be built fails the whole listing; no shortened array or
            // null element is returned.
            if (!netif) {
                return nullptr;
            }
            env->SetObjectArrayElement(all.get(), i, netif.get());
            if (env->ExceptionCheck()) {
                return nullptr;
            }
        }
        return all.release();
    });
}

JNIEXPORT jobject JNICALL Java_java_net_NetworkInterface_getByIndex0(JNIEnv* env, jclass,
                                                                      jint index) {
    return guarded(env, nullptr, [&]() -> jobject {
        // Index 0 stands for unspecified, and GetIfEntry2 rejects a row with neither LUID nor
        // index. Answering here yields a plain null instead of a SocketException.
        if (index == 0) {
            return nullptr;
        }
        MIB_IF_ROW2 ifRow{};
        ifRow.InterfaceIndex = static_cast<NET_IFINDEX>(index);
        return findByRow(env, ifRow);
    });
}

JNIEXPORT jobject JNICALL Java_java_net_NetworkInterface_getByName0(JNIEnv* env, jclass,
                                                                     jstring name) {
    return guarded(env, nullptr, [&]() -> jobject {
        std::wstring chars;
        if (!javaChars(env, name, "name argument is null", chars)) {
            return nullptr;
        }
        NET_LUID luid{};
        DWORD rc = callEntry(ipHelper.ConvertInterfaceNameToLuidW, chars.c_str(), &luid);
        // A text that cannot be an interface name counts as not found and gives null. A
        // well-formed name of a missing interface converts but then fails the lookup in findByRow,
        // with the same result.
        if (rc == ERROR_INVALID_NAME) {
            return nullptr;
        }
        if (rc != NO_ERROR) {
            throwIpHelperError(env, rc, "ConvertInterfaceNameToLuidW");
            return nullptr;
        }
        return findByLuid(env, luid);
    });
}

JNIEXPORT jobject JNICALL Java_java_net_NetworkInterface_getByInetAddress0(JNIEnv* env, jclass,
                                                                            jobject iaObj) {
    return guarded(env, nullptr, [&]() -> jobject {
        AddressTables tables;
        if (!fetchAddressTables(env, tables)) {
            return nullptr;
        }
        const NET_LUID* owner = findAddressOwner(env, tables, iaObj);
        if (owner == nullptr || env->ExceptionCheck()) {
            return nullptr;
        }
        NET_LUID luid = *owner;
        // findByRow fetches its own tables, so the object shows a second, later snapshot. If the
        // interface vanished in between, the result is null.
        return findByLuid(env, luid);
    });
}

JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_boundInetAddress0(JNIEnv* env, jclass,
                                                                             jobject iaObj) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        AddressTables tables;
        if (!fetchAddressTables(env, tables)) {
            return JNI_FALSE;
        }
        // Null after an exception also becomes false, so the caller sees the exception. A unicast
        // address that is still tentative counts as not bound.
        return findAddressOwner(env, tables, iaObj) != nullptr ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT jint JNICALL Java_java_net_NetworkInterface_getMTU0(JNIEnv* env, jclass, jstring,
                                                               jint index) {
    return guarded(env, -1, [&]() -> jint {
        MIB_IF_ROW2 ifRow;
        // The result -1 comes with the SocketException from interfaceRow pending.
        return interfaceRow(env, index, ifRow) ? static_cast<jint>(ifRow.Mtu) : -1;
    });
}

JNIEXPORT jbyteArray JNICALL Java_java_net_NetworkInterface_getMacAddr0(JNIEnv* env, jclass,
                                                                         jbyteArray, jstring,
                                                                         jint index) {
    return guarded(env, nullptr, [&]() -> jbyteArray {
        MIB_IF_ROW2 ifRow;
        // Null has two meanings: an exception is pending, or the interface simply has no hardware
        // address.
        if (!interfaceRow(env, index, ifRow) || ifRow.PhysicalAddressLength == 0) {
            return nullptr;
        }
        ULONG length = ifRow.PhysicalAddressLength;
        // Caps the length at the size of the PhysicalAddress array, so the copy below cannot read
        // past it.
        if (length > IF_MAX_PHYS_ADDRESS_LENGTH) {
            length = IF_MAX_PHYS_ADDRESS_LENGTH;
        }
        jbyteArray mac = env->NewByteArray(static_cast<jsize>(length));
        if (mac != nullptr) {
            env->SetByteArrayRegion(mac, 0, static_cast<jsize>(length),
                                    reinterpret_cast<const jbyte*>(ifRow.PhysicalAddress));
        }
        return mac;
    });
}

JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_isUp0(JNIEnv* env, jclass, jstring,
                                                                 jint index) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        MIB_IF_ROW2 ifRow;
        // Both states are required: an enabled adapter with its cable unplugged is
        // administratively up but not operational, and so reported as down.
        return interfaceRow(env, index, ifRow) && ifRow.AdminStatus == NET_IF_ADMIN_STATUS_UP &&
                       ifRow.OperStatus == IfOperStatusUp
                   ? JNI_TRUE
                   : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_isLoopback0(JNIEnv* env, jclass,
                                                                       jstring, jint index) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        MIB_IF_ROW2 ifRow;
        return interfaceRow(env, index, ifRow) && ifRow.Type == IF_TYPE_SOFTWARE_LOOPBACK
                   ? JNI_TRUE
                   : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_isP2P0(JNIEnv* env, jclass, jstring,
                                                                  jint index) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        MIB_IF_ROW2 ifRow;
        return interfaceRow(env, index, ifRow) && ifRow.AccessType == NET_IF_ACCESS_POINT_TO_POINT
                   ? JNI_TRUE
                   : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_supportsMulticast0(JNIEnv* env, jclass,
                                                                              jstring, jint) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        // Answers without looking at the index, so it reports true even for an interface that no
        // longer exists.
        return JNI_TRUE;
    });
}

}  // extern "C"
