// "openssh-key-v1" private-key files on arbitrary input, with a fixed password; the input gets the
// magic in front so every run reaches the fields. A key that loads is private and writes its public
// blob; a failed load leaves the container empty.
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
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
    static const uint8_t kMagic[] = "openssh-key-v1"; // with its zero byte
    DataBuffer file;
    if (!file.append(kMagic, sizeof(kMagic)) || !file.append(data, size)) return 0;
    XString password("fuzz");
    LogNull log;
    _svPublicKey key;
    if (!key.loadOpenSshKeyV1(file, password, log)) {
        check(key.isEmpty());
        return 0;
    }
    DataBuffer blob;
    check(key.isPrivateKey() && keyToPublicKeyBlob(key, blob, log));
    return 0;
}
