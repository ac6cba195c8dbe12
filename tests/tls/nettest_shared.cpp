// The transport tests' helpers (the manual clock's waits among them), built into this executable too.
#include "net/nettest.cpp"
