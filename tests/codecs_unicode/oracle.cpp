/*
 * Runs a program text under an interpreter with a test's bytes as its input, passing both through
 * files in a temporary directory, and turns printed hex lines back into bytes.
 */
#include "oracle.h"

#include <fstream>
#include <sstream>

namespace oracle {

std::string run(const std::string &interpreter, const std::string &program, const std::string &input) {
    testsupport::TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, so the file is complete before
    // the interpreter opens it.
    std::ofstream(dir.file("program"), std::ios::binary) << program;
    std::ofstream(dir.file("input"), std::ios::binary) << input;
    int rc = -1;
    std::string out =
        testsupport::runCommand(interpreter + " '" + dir.file("program") + "' < '" + dir.file("input") + "'", &rc);
    EXPECT_EQ(rc, 0) << interpreter << " failed on:\n" << program;
    return out;
}

std::vector<std::string> hexLines(const std::string &output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(str(testsupport::fromHex(line)));
    return lines;
}

} // namespace oracle
