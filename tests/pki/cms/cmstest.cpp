/*
 * Gives the tests one Messages object per process, built by the Python helper on the first call,
 * and reads single DER files from its folder. A failure is kept in why and not retried, so callers
 * check it before they use a file.
 */
#include "pki/cms/cmstest.h"

#include "common/netpeers.h"

namespace cmstest {

const Messages &messages() {
    // Never deleted, so references to it stay valid until the process ends.
    static Messages *m = [] {
        auto *made = new Messages;
        const testsupport::TestPki *pki = testsupport::testPki(&made->why);
        if (!pki) return made;
        made->pkiDir = pki->dir;
        const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/pki/cms/cms_messages.py";
        if (!testsupport::sharedFolder("cms-messages",
                                       "/usr/bin/python3 '" + script + "' '" + pki->dir + "' '{out}' 2>&1", {script},
                                       made->dir, made->why))
            return made;
        for (const auto &row : testsupport::tabRows(made->dir.output))
            made->expected[row[0]] = row[1];
        return made;
    }();
    return *m;
}

void fileDer(const std::string &name, sarvik::DataBuffer &der) {
    const std::string bytes = testsupport::readFile(messages().dir.file(name + ".der"));
    EXPECT_TRUE(der.append(bytes.data(), bytes.size()));
}

} // namespace cmstest
