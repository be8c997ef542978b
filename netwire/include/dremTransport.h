/*
 * The contract between the debug agent and a transport library it loads by
 * name: the entry dremTransport_OnLoad, the environment with its operation
 * table, the packet record and the transport's error codes.
 */
#ifndef DREMTRANSPORT_H
#define DREMTRANSPORT_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DREMTRANSPORT_VERSION_1_0 = 0x00010000,
    DREMTRANSPORT_VERSION_1_1 = 0x00010001
};

/* Results of every operation except IsOpen. */
typedef enum {
    DREMTRANSPORT_ERROR_NONE = 0,
    DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT = 103,
    DREMTRANSPORT_ERROR_OUT_OF_MEMORY = 110,
    DREMTRANSPORT_ERROR_INTERNAL = 113,
    DREMTRANSPORT_ERROR_ILLEGAL_STATE = 201,
    DREMTRANSPORT_ERROR_IO_ERROR = 202,
    DREMTRANSPORT_ERROR_TIMEOUT = 203,
    DREMTRANSPORT_ERROR_MSG_NOT_AVAILABLE = 204
} dremTransportError;

/* The flags byte of a packet.  DREMTRANSPORT_FLAGS_PIECES never reaches
 * the wire: it tells WritePacket that the data comes in pieces (below). */
enum {
    DREMTRANSPORT_FLAGS_NONE = 0x0,
    DREMTRANSPORT_FLAGS_PIECES = 0x01,
    DREMTRANSPORT_FLAGS_REPLY = 0x80
};

/* The packet header on the wire is 11 bytes; len counts it. */
enum { DREMTRANSPORT_HEADER_SIZE = 11 };

typedef struct {
    jint len;
    jint id;
    jbyte flags;
    jbyte cmdSet;
    jbyte cmd;
    jbyte *data;
} dremCmdPacket;

typedef struct {
    jint len;
    jint id;
    jbyte flags;
    jshort errorCode;
    jbyte *data;
} dremReplyPacket;

/* flags tells which member is meant; data is NULL when len is 11. */
typedef struct {
    union {
        dremCmdPacket cmd;
        dremReplyPacket reply;
    } type;
} dremPacket;

/* The data of a packet written in pieces, for a transport whose
 * capabilities have can_write_pieces: WritePacket of a packet whose flags
 * hold DREMTRANSPORT_FLAGS_PIECES, and whose data points to this record,
 * writes the header with that flag cleared, then asks next for pieces until
 * it has written len - 11 bytes.  next gives a piece's address and returns
 * its length, 1 or more and no more than what is left; a piece stays valid
 * until the next call.  A result of 0 or less, or a longer piece, ends the
 * write with an error, and the connection, which holds part of a packet,
 * is closed. */
typedef struct dremPacketPieces {
    jint (JNICALL *next)(struct dremPacketPieces *pieces, const jbyte **piece);
} dremPacketPieces;

/* The agent's JVM TI Allocate and Deallocate: everything the library hands
 * back (packet data, error texts, listening addresses) comes from alloc and
 * is released by the agent with free. */
typedef struct dremTransportCallback {
    void *(JNICALL *alloc)(jint numBytes);
    void (JNICALL *free)(void *buffer);
} dremTransportCallback;

typedef struct dremTransportCapabilities {
    unsigned int can_timeout_attach : 1;
    unsigned int can_timeout_accept : 1;
    unsigned int can_timeout_handshake : 1;
    unsigned int can_write_pieces : 1;
    unsigned int reserved4 : 1;
    unsigned int reserved5 : 1;
    unsigned int reserved6 : 1;
    unsigned int reserved7 : 1;
    unsigned int reserved8 : 1;
    unsigned int reserved9 : 1;
    unsigned int reserved10 : 1;
    unsigned int reserved11 : 1;
    unsigned int reserved12 : 1;
    unsigned int reserved13 : 1;
    unsigned int reserved14 : 1;
    unsigned int reserved15 : 1;
} dremTransportCapabilities;

/* Interface version 1.1 only.  allowedPeers: "+" separated entries, each
 * "*", an address, an address with "/bits", or a host name; NULL allows
 * every peer. */
typedef struct dremTransportConfiguration {
    const char *allowedPeers;
    void *reserved1;
} dremTransportConfiguration;

struct dremTransportNativeInterface_;

typedef struct dremTransportEnv_ {
    const struct dremTransportNativeInterface_ *functions;
#ifdef __cplusplus
    inline dremTransportError GetCapabilities(dremTransportCapabilities *capabilities);
    inline dremTransportError Attach(const char *address, jlong attachTimeout, jlong handshakeTimeout);
    inline dremTransportError StartListening(const char *address, char **actualAddress);
    inline dremTransportError StopListening();
    inline dremTransportError Accept(jlong acceptTimeout, jlong handshakeTimeout);
    inline jboolean IsOpen();
    inline dremTransportError Close();
    inline dremTransportError ReadPacket(dremPacket *packet);
    inline dremTransportError WritePacket(const dremPacket *packet);
    inline dremTransportError GetLastError(char **error);
    inline dremTransportError SetConfiguration(dremTransportConfiguration *config);
#endif
} dremTransportEnv;

/* Timeouts are milliseconds; 0 means no limit set by the caller (a transport
 * may still bound a handshake of its own accord, as netwire does). */
struct dremTransportNativeInterface_ {
    void *reserved1;
    dremTransportError (JNICALL *GetCapabilities)(dremTransportEnv *env,
        dremTransportCapabilities *capabilities);
    dremTransportError (JNICALL *Attach)(dremTransportEnv *env, const char *address,
        jlong attachTimeout, jlong handshakeTimeout);
    /* *actualAddress: "host:port" actually listened on. */
    dremTransportError (JNICALL *StartListening)(dremTransportEnv *env, const char *address,
        char **actualAddress);
    dremTransportError (JNICALL *StopListening)(dremTransportEnv *env);
    dremTransportError (JNICALL *Accept)(dremTransportEnv *env, jlong acceptTimeout,
        jlong handshakeTimeout);
    jboolean (JNICALL *IsOpen)(dremTransportEnv *env);
    dremTransportError (JNICALL *Close)(dremTransportEnv *env);
    dremTransportError (JNICALL *ReadPacket)(dremTransportEnv *env, dremPacket *packet);
    dremTransportError (JNICALL *WritePacket)(dremTransportEnv *env, const dremPacket *packet);
    /* The calling thread's last error text, in the platform encoding. */
    dremTransportError (JNICALL *GetLastError)(dremTransportEnv *env, char **error);
    dremTransportError (JNICALL *SetConfiguration)(dremTransportEnv *env,
        dremTransportConfiguration *config);
};

/* Returns JNI_OK, JNI_EVERSION for an unsupported version, JNI_ENOMEM, or
 * JNI_EEXIST when the library cannot serve several environments. */
JNIEXPORT jint JNICALL dremTransport_OnLoad(JavaVM *vm, dremTransportCallback *callbacks,
    jint version, dremTransportEnv **env);

typedef jint (JNICALL *dremTransport_OnLoad_t)(JavaVM *vm, dremTransportCallback *callbacks,
    jint version, dremTransportEnv **env);

#ifdef __cplusplus
} /* extern "C" */

inline dremTransportError dremTransportEnv_::GetCapabilities(dremTransportCapabilities *capabilities) {
    return functions->GetCapabilities(this, capabilities);
}
inline dremTransportError dremTransportEnv_::Attach(const char *address, jlong attachTimeout,
                                                    jlong handshakeTimeout) {
    return functions->Attach(this, address, attachTimeout, handshakeTimeout);
}
inline dremTransportError dremTransportEnv_::StartListening(const char *address, char **actualAddress) {
    return functions->StartListening(this, address, actualAddress);
}
inline dremTransportError dremTransportEnv_::StopListening() {
    return functions->StopListening(this);
}
inline dremTransportError dremTransportEnv_::Accept(jlong acceptTimeout, jlong handshakeTimeout) {
    return functions->Accept(this, acceptTimeout, handshakeTimeout);
}
inline jboolean dremTransportEnv_::IsOpen() {
    return functions->IsOpen(this);
}
inline dremTransportError dremTransportEnv_::Close() {
    return functions->Close(this);
}
inline dremTransportError dremTransportEnv_::ReadPacket(dremPacket *packet) {
    return functions->ReadPacket(this, packet);
}
inline dremTransportError dremTransportEnv_::WritePacket(const dremPacket *packet) {
    return functions->WritePacket(this, packet);
}
inline dremTransportError dremTransportEnv_::GetLastError(char **error) {
    return functions->GetLastError(this, error);
}
inline dremTransportError dremTransportEnv_::SetConfiguration(dremTransportConfiguration *config) {
    return functions->SetConfiguration(this, config);
}
#endif

#endif /* DREMTRANSPORT_H */
