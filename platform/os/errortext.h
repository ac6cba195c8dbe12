// Windows error numbers on Linux: the SDK logs and compares the numbers of the system it was
// written for, so POSIX errno values and resolver codes are mapped onto them, and the numbers the
// SDK reports get their usual message texts.
#pragma once

#include <cstdint>

namespace platform {

// The Windows (or Winsock) number for an errno value; 0 for 0, ERROR_GEN_FAILURE (31) for a value
// without a counterpart.
uint32_t windowsErrorFromErrno(int err);

// The Winsock number for a getaddrinfo result (EAI_NONAME -> 11001 ...); 0 for 0.
uint32_t winsockErrorFromGai(int gaiCode);

// The calling thread's last error as a Windows number: from errno when a system call failed since
// the last setLastError, else the number that call set.
uint32_t getLastError();
// Sets the calling thread's last error, as the stand-ins of Windows functions do when they fail.
void setLastError(uint32_t code);

// The message text of a Windows or Winsock number, without a line end; null when there is none.
const char *windowsErrorText(uint32_t code);

} // namespace platform
