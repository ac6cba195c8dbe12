/*
 * Makes the CMS test messages once per process by running a Python helper over the test PKI.
 * messages() keeps their directory and expected results, and fileDer() reads one message from
 * there by name.
 */
#include "pki/cmstest.h"

#include "common/netpeers.h"

namespace cmstest {

const Messages &messages() {
    // Kept until the process ends. Without a test PKI, why tells the reason and expected stays
    // empty.
    static Messages *m = [] {
        auto *made = new Messages;
        const testsupport::TestPki *pki = testsupport::testPki(&made->why);
        if (!pki) return made;
        made->pkiDir = pki->dir;
        for (const auto &row : testsupport::runHelperRows("tests/pki/cms_messages.py",
                                                          "'" + pki->dir + "' '" + made->dir.path() + "'", made->why))
            made->expected[row[0]] = row[1];
        return made;
    }();
    return *m;
}

// Appends, so der should come in empty.
void fileDer(const std::string &name, sarvik::DataBuffer &der) {
    const std::string bytes = testsupport::readFile(messages().dir.file(name + ".der"));
    EXPECT_TRUE(der.append(bytes.data(), bytes.size()));
}

} // namespace cmstest
