// System functions bound on first use: one table per system library.  An
// entry resolves itself from its library the first time it is asked for and
// keeps the address; set() puts another function in its place.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#define SECURITY_WIN32
#include <security.h>
#include <winhttp.h>
#include <urlmon.h>

#include <atomic>

namespace winapi {

// A system library, loaded from the system directory when first needed.
class Module {
public:
    explicit constexpr Module(const char* file) : file_(file) {}
    HMODULE handle();

private:
    const char* file_;
    std::atomic<HMODULE> handle_{nullptr};
};

template <typename Fn>
class EntryPoint {
public:
    constexpr EntryPoint(Module& module, const char* name) : module_(module), name_(name) {}

    // The function, or null (last error ERROR_PROC_NOT_FOUND) when the system lacks it.
    Fn* get() {
        Fn* fn = fn_.load(std::memory_order_acquire);
        if (fn == nullptr) {
            HMODULE m = module_.handle();
            fn = m != nullptr ? reinterpret_cast<Fn*>(
                                    reinterpret_cast<void*>(GetProcAddress(m, name_)))
                              : nullptr;
            if (fn == nullptr) {
                SetLastError(ERROR_PROC_NOT_FOUND);
                return nullptr;
            }
            fn_.store(fn, std::memory_order_release);
        }
        return fn;
    }
    void set(Fn* fn) { fn_.store(fn, std::memory_order_release); }
    const char* name() const { return name_; }

private:
    Module& module_;
    const char* name_;
    std::atomic<Fn*> fn_{nullptr};
};

// Signatures as the IP helper library exports them; the APC routine is not used.
using IcmpCreateFileFn = HANDLE WINAPI();
using IcmpCloseHandleFn = BOOL WINAPI(HANDLE);
using IcmpSendEchoFn = DWORD WINAPI(HANDLE, IPAddr, LPVOID, WORD, PIP_OPTION_INFORMATION, LPVOID,
                                    DWORD, DWORD);
using IcmpSendEcho2ExFn = DWORD WINAPI(HANDLE, HANDLE, FARPROC, PVOID, IPAddr, IPAddr, LPVOID,
                                       WORD, PIP_OPTION_INFORMATION, LPVOID, DWORD, DWORD);
using Icmp6SendEcho2Fn = DWORD WINAPI(HANDLE, HANDLE, FARPROC, PVOID, struct sockaddr_in6*,
                                      struct sockaddr_in6*, LPVOID, WORD, PIP_OPTION_INFORMATION,
                                      LPVOID, DWORD, DWORD);

extern Module iphlpapiModule;

// The IP helper functions the library calls.
struct IpHelperTable {
    EntryPoint<IcmpCreateFileFn> IcmpCreateFile{iphlpapiModule, "IcmpCreateFile"};
    EntryPoint<IcmpCreateFileFn> Icmp6CreateFile{iphlpapiModule, "Icmp6CreateFile"};
    EntryPoint<IcmpCloseHandleFn> IcmpCloseHandle{iphlpapiModule, "IcmpCloseHandle"};
    EntryPoint<IcmpSendEchoFn> IcmpSendEcho{iphlpapiModule, "IcmpSendEcho"};
    EntryPoint<IcmpSendEcho2ExFn> IcmpSendEcho2Ex{iphlpapiModule, "IcmpSendEcho2Ex"};
    EntryPoint<Icmp6SendEcho2Fn> Icmp6SendEcho2{iphlpapiModule, "Icmp6SendEcho2"};
    EntryPoint<decltype(::GetIfTable2)> GetIfTable2{iphlpapiModule, "GetIfTable2"};
    EntryPoint<decltype(::GetIfEntry2)> GetIfEntry2{iphlpapiModule, "GetIfEntry2"};
    EntryPoint<decltype(::GetUnicastIpAddressTable)> GetUnicastIpAddressTable{
        iphlpapiModule, "GetUnicastIpAddressTable"};
    EntryPoint<decltype(::GetAnycastIpAddressTable)> GetAnycastIpAddressTable{
        iphlpapiModule, "GetAnycastIpAddressTable"};
    EntryPoint<decltype(::FreeMibTable)> FreeMibTable{iphlpapiModule, "FreeMibTable"};
    EntryPoint<decltype(::ConvertInterfaceNameToLuidW)> ConvertInterfaceNameToLuidW{
        iphlpapiModule, "ConvertInterfaceNameToLuidW"};
    EntryPoint<decltype(::ConvertInterfaceLuidToNameW)> ConvertInterfaceLuidToNameW{
        iphlpapiModule, "ConvertInterfaceLuidToNameW"};
    EntryPoint<decltype(::ConvertLengthToIpv4Mask)> ConvertLengthToIpv4Mask{
        iphlpapiModule, "ConvertLengthToIpv4Mask"};
    EntryPoint<decltype(::GetAdaptersAddresses)> GetAdaptersAddresses{iphlpapiModule,
                                                                      "GetAdaptersAddresses"};
    EntryPoint<decltype(::NotifyAddrChange)> NotifyAddrChange{iphlpapiModule, "NotifyAddrChange"};
};

extern IpHelperTable ipHelper;

extern Module ws2Module;

// The Winsock functions that tests must be able to watch: the loopback
// fast-path switches hand their control codes and parameter blocks to them.
struct WinsockTable {
    EntryPoint<decltype(::WSAIoctl)> WSAIoctl{ws2Module, "WSAIoctl"};
};

extern WinsockTable winsock;

extern Module secur32Module;

// The security support provider functions of the NTLM natives.
struct Secur32Table {
    EntryPoint<decltype(::AcquireCredentialsHandleA)> AcquireCredentialsHandleA{
        secur32Module, "AcquireCredentialsHandleA"};
    EntryPoint<decltype(::InitializeSecurityContextA)> InitializeSecurityContextA{
        secur32Module, "InitializeSecurityContextA"};
    EntryPoint<decltype(::CompleteAuthToken)> CompleteAuthToken{secur32Module,
                                                                "CompleteAuthToken"};
    EntryPoint<decltype(::FreeCredentialsHandle)> FreeCredentialsHandle{secur32Module,
                                                                        "FreeCredentialsHandle"};
    EntryPoint<decltype(::DeleteSecurityContext)> DeleteSecurityContext{secur32Module,
                                                                        "DeleteSecurityContext"};
};

extern Secur32Table secur32;

extern Module winhttpModule;

// The WinHTTP functions of the system proxy selector.
struct WinHttpTable {
    EntryPoint<decltype(::WinHttpOpen)> WinHttpOpen{winhttpModule, "WinHttpOpen"};
    EntryPoint<decltype(::WinHttpGetIEProxyConfigForCurrentUser)>
        WinHttpGetIEProxyConfigForCurrentUser{winhttpModule,
                                              "WinHttpGetIEProxyConfigForCurrentUser"};
    EntryPoint<decltype(::WinHttpGetProxyForUrl)> WinHttpGetProxyForUrl{winhttpModule,
                                                                        "WinHttpGetProxyForUrl"};
};

extern WinHttpTable winhttp;

extern Module urlmonModule;

using CoInternetCreateSecurityManagerFn = HRESULT WINAPI(IServiceProvider*,
                                                         IInternetSecurityManager**, DWORD);

// The URL security manager of the NTLM trusted-site test.
struct UrlmonTable {
    EntryPoint<CoInternetCreateSecurityManagerFn> CoInternetCreateSecurityManager{
        urlmonModule, "CoInternetCreateSecurityManager"};
};

extern UrlmonTable urlmon;

}  // namespace winapi
