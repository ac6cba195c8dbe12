// The CMS messages of tests/pki/cms/cms_messages.py, made once per day and build for every test process,
// and a loaded message with its log and certificate collection.
#pragma once

#include <map>
#include <string>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/pkcs7.h"

namespace cmstest {

struct Messages {
    testsupport::SharedFolder dir;
    std::string pkiDir;
    std::map<std::string, std::string> expected; // name -> summary, "crafted", "refused" or "unavailable: ..."
    std::string why;                             // why the messages could not be made
};
const Messages &messages();

// Appends the bytes of <name>.der.
void fileDer(const std::string &name, sarvik::DataBuffer &der);

#define NEED_MESSAGES()                                                                                                \
    do {                                                                                                               \
        if (!cmstest::messages().why.empty()) SKIP_OR_FAIL() << cmstest::messages().why;                               \
    } while (0)

struct Loaded {
    sarvik::Pkcs7 p7;
    testsupport::RecordingLog log;
    sarvik::SystemCerts *certs = sarvik::SystemCerts::createNewObject();
    bool ok = false;
    bool useMsCryptoApi = false;
    Loaded() = default;
    ~Loaded() { certs->decRefCount(); }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    bool load(const sarvik::DataBuffer &der, int expectedType = 0) {
        ok = p7.loadPkcs7Der(der, nullptr, expectedType, useMsCryptoApi, certs, log);
        return ok;
    }
};

} // namespace cmstest
