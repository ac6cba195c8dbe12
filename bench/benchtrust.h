// The trust that the benchmark clients give their own test root.
#pragma once

#include <string>

namespace sarvik {
class _clsTls;
}

namespace benchtrust {

// The PEM certificate in the file becomes a root this process trusts.
bool trustRootFile(const std::string &path);

// The client programs' start: the SDK started, the root of argv[2] trusted, and the settings of
// argv[4] (tls13 or tls12) and the optional cipher suites of argv[5], with the server verified.
// False, with the reason on stderr, when the root cannot be trusted.
bool startClient(int argc, char **argv, sarvik::_clsTls &settings);

} // namespace benchtrust
