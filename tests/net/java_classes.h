// The Java classes that net.dll talks to, declared with the members it uses.
#pragma once

#include <string>

#include "jnienv/jnienv.h"

namespace nettest {

// Which members to leave out, for the cache tests.
struct Omit {
    std::string holderField{};  // a field of InetAddress$InetAddressHolder
    bool inet4Constructor = false;
    std::string holder6Field{}; // a field of Inet6Address$Inet6AddressHolder
};

void declareJavaClasses(jnienv::Vm& vm, const Omit& omit = {});

// Boolean.getBoolean reads these; only "true" (any case) is true.
void setSystemProperty(const std::string& name, const std::string& value);

}  // namespace nettest
