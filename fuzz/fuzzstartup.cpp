// Linked into every fuzz target: the SDK's start-up before the first input. A target that needs its
// own initialisation defines LLVMFuzzerInitialize itself and calls svStartup there.
#include <cstdint>

#include "sdk/api/svstartup.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *, char ***) {
    sarvik::svStartup();
    return 0;
}
