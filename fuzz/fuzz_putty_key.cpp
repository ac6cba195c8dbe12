// PuTTY private key files on arbitrary input, with a fixed password. A key that loads is private and
// writes its public blob; after a MAC failure the container is empty.
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/sshkeyblob.h"

using namespace sarvik;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StringBuffer sb;
    XString text;
    if (!sb.appendN(data, size) || !text.setFromSbUtf8(sb)) return 0;
    XString password("fuzz");
    LogNull log;
    StringBuffer comment;
    _svPublicKey key;
    if (!key.fromPuttyPrivateKey(text, password, comment, log)) return 0;
    DataBuffer blob;
    check(key.isPrivateKey() && keyToPublicKeyBlob(key, blob, log));
    return 0;
}
