// The vorn extension command set (128): conditions that the agent
// evaluates itself, for the Conditional modifier of event requests.
#pragma once

#include "inStream.h"
#include "outStream.h"

bool VornExtension_version(PacketInputStream* in, PacketOutputStream* out);
bool VornExtension_defineCondition(PacketInputStream* in, PacketOutputStream* out);
bool VornExtension_disposeCondition(PacketInputStream* in, PacketOutputStream* out);
bool VornExtension_definitionError(PacketInputStream* in, PacketOutputStream* out);
