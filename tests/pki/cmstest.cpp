#include "pki/cmstest.h"

#include <sstream>

#include "common/netpeers.h"

namespace cmstest {

const Messages &messages() {
    static Messages *m = [] {
        auto *made = new Messages;
        const testsupport::TestPki *pki = testsupport::testPki(&made->why);
        if (!pki) return made;
        made->pkiDir = pki->dir;
        int rc = -1;
        const std::string out = testsupport::runCommand("/usr/bin/python3 '" + std::string(SARVIK_SOURCE_DIR) +
                                                            "/tests/pki/cms_messages.py' '" + pki->dir + "' '" +
                                                            made->dir.path() + "' 2>&1",
                                                        &rc);
        if (rc != 0) {
            made->why = "cms_messages.py failed: " + out;
            return made;
        }
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) made->expected[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return made;
    }();
    return *m;
}

void fileDer(const std::string &name, sarvik::DataBuffer &der) {
    const std::string bytes = testsupport::readFile(messages().dir.file(name + ".der"));
    EXPECT_TRUE(der.append(bytes.data(), bytes.size()));
}

} // namespace cmstest
