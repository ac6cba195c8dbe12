// Run-time choice between the portable hash compression functions and the CPU's SHA extensions.
#pragma once

namespace sarvik {

// True when this CPU has the SHA extensions (SHA-NI) with SSSE3 and SSE4.1, read once with cpuid.
bool cpuHasShaExtensions();

// True when SHA-1 and SHA-256 use the SHA extensions: the CPU has them and they are not switched off.
bool hashUseShaExtensions();

// Switches the accelerated compression functions off (false) or back on (true) for the whole process,
// so the portable code can be run and checked on a CPU that has the extensions.
void setHashAcceleration(bool enabled);

} // namespace sarvik
