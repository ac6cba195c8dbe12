// Where the crypto tests find the published vectors of python3-cryptography-vectors (NIST CAVP,
// RFC and other files), and the skip for a machine without them.
#pragma once

#include <filesystem>

#include "common/testsupport.h"

namespace cryptotest {

inline const char *const kCavpDir = "/usr/lib/python3/dist-packages/cryptography_vectors";

} // namespace cryptotest

#define SKIP_WITHOUT_CAVP()                                                                                            \
    do {                                                                                                               \
        if (!std::filesystem::is_directory(cryptotest::kCavpDir))                                                      \
            SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed (scripts/setup installs it)";             \
    } while (0)
