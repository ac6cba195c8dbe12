// Run-time choice between the portable hash compression functions and ones that use CPU extensions.
#pragma once

namespace sarvik {

// True when this CPU has the SHA extensions (SHA-NI) with SSSE3 and SSE4.1, read once with cpuid.
bool cpuHasShaExtensions();
// True when this CPU and the OS support AVX-512F/VL, and the CPU has BMI2 (the vector message schedule of
// SHA-384/512).
bool cpuHasAvx512Bmi2();

// True when SHA-1 and SHA-256 use the SHA extensions: the CPU has them and acceleration is on.
bool hashUseShaExtensions();
// True when SHA-384/512 use the vector schedule: the CPU has it and acceleration is on.
bool hashUseVectorSchedule();

// Switches the accelerated compression functions off (false) or back on (true) for the whole process,
// so the portable code can be run and checked on a CPU that has the extensions.
void setHashAcceleration(bool enabled);

} // namespace sarvik
