// A CMS message loaded and verified, for the verification tests.
#pragma once

#include <string>

#include "pki/cms/cmstest.h"
#include "sdk/core/databuffer.h"

namespace cmsverify {

// Loads der and verifies it: opaque when content is null (the encapsulated content goes to out),
// else detached over content. validateTokens sets the CMS option "ValidateTimestampTokens";
// checkChains asks for the signers' chains up to a trust anchor. False when it does not load.
bool loadAndVerify(cmstest::Loaded &m, const sarvik::DataBuffer &der, const sarvik::DataBuffer *content,
                   bool validateTokens, bool checkChains, bool &verified, sarvik::DataBuffer &out);

// A message of tests/pki/cms/cms_messages.py: opaque when contentFile is empty, else detached over that
// file of the messages' folder.
struct Verification {
    cmstest::Loaded m;
    sarvik::DataBuffer content;
    bool loaded = false;
    bool verified = false;
    Verification(const std::string &name, const std::string &contentFile, bool validateTokens = false,
                 bool checkChains = false);
};

} // namespace cmsverify
