// The agent's side of the transport: loading the library and using it.
#pragma once

#include <jni.h>

#include <dremTransport.h>

#include "error_messages.h"

// Runs on the listener thread that a new connection arrived on; it serves
// the session.
using TransportConnectionHandler = void (*)(dremTransportEnv* connection);

void transport_initialize(TransportConnectionHandler onConnection);
// Makes a new connection the current one; false (and the connection
// closed) when another transport already carries the sessions.
[[nodiscard]] bool transport_adopt(dremTransportEnv* connection);
void transport_reset();
// A protocol error code.
[[nodiscard]] DremError transport_startTransport(bool isServer, const char* name, const char* address,
                                                 jint timeout, const char* allowedPeers);
void transport_waitForConnection();
// At VM death: accepts still waiting for a debugger end quietly, so that
// no agent thread sits in the transport while the VM exits.  Waits a short
// while for them.
void transport_stopAccepting();
bool transport_is_open();
void transport_close();
// 0 or -1; a closed transport reads as a packet of length 0.
[[nodiscard]] jint transport_receivePacket(dremPacket* packet);
// 0 or -1; with no open transport nothing is sent and 0 is returned.
[[nodiscard]] jint transport_sendPacket(const dremPacket* packet);
// Whether the current transport takes a packet's data in pieces.
bool transport_takesPieces();
// As transport_sendPacket, for a packet of packet->len bytes whose data
// comes from `pieces` (packet->data is not read); only when
// transport_takesPieces.
[[nodiscard]] jint transport_sendPacketInPieces(const dremPacket* packet, dremPacketPieces* pieces);
// Loads transport library `name` as the agent looks for it (boot library
// path, then the system search); null when not found.  Over-long paths are fatal.
void* transport_loadLibrary(const char* name);
