// A library that is no transport: it has no dremTransport_OnLoad.
extern "C" int dremNotATransport() { return 0; }
