// NTLM CHALLENGE messages from a server that sends anything: the TYPE2 read by genType3 (its zero
// padding, security buffers and AV pairs) for NTLMv1 or NTLMv2 (the first input byte chooses), and
// the TYPE3 it answers with, which must be whole: signature, type and every buffer inside it.
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/clsntlm.h"

using namespace sarvik;

namespace {

uint32_t readLe(const uint8_t *p, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void checkType3(XString &text) {
    DataBuffer msg;
    check(decodeBase64(text.getUtf8(), text.getSizeUtf8(), msg));
    const uint8_t *p = msg.getData();
    check(msg.getSize() >= 64 && std::memcmp(p, "NTLMSSP\0\3\0\0\0", 12) == 0);
    for (int at = 12; at < 60; at += 8) {
        const uint32_t len = readLe(p + at, 2);
        check(readLe(p + at + 2, 2) == len);
        check(static_cast<uint64_t>(readLe(p + at + 4, 4)) + len <= msg.getSize());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    ClsNtlm *ntlm = ClsNtlm::createNewObject();
    if (!ntlm) return 0;
    XString user("u"), password("p"), domain("d"), workstation("w"), in, out;
    ntlm->put_UserName(user);
    ntlm->put_Password(password);
    ntlm->put_Domain(domain);
    ntlm->put_Workstation(workstation);
    ntlm->put_NtlmVersion((data[0] & 1) ? 2 : 1);
    static const uint8_t kClientChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ntlm->setFixedInputsForTests(kClientChallenge, 0);
    StringBuffer text;
    LogNull log;
    if (encodeBase64(data + 1, static_cast<uint32_t>(size - 1), text) && in.setFromSbUtf8(text) &&
        ntlm->genType3(in, out, log))
        checkType3(out);
    ntlm->decRefCount();
    return 0;
}
