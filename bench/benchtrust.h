// The trust that the benchmark clients give their own test root.
#pragma once

#include <string>

namespace benchtrust {

// The PEM certificate in the file becomes a root this process trusts.
bool trustRootFile(const std::string &path);

} // namespace benchtrust
