// The transport tests' helpers (recording log, loopback listener, raw peer), built into this
// executable too.
#include "net/nettest.cpp"
