// The Winsock error table that NET_ThrowNew maps codes through.
#pragma once

#include <span>

struct SocketErrorRow {
    int code;
    const char* exceptionClass;  // after "java/net/"; null means SocketException
    const char* message;
};

std::span<const SocketErrorRow> socketErrorTable();
