// The SSH public-key texts and blobs on arbitrary input: the one-line reader (the input always holds
// "ssh-", so it is never taken for a file name), the RFC 4716 reader (always with a BEGIN line), and
// the PuTTY and OpenSSH blob readers on the input split in two. A key that loads writes a public
// blob that loads back to the same bytes; a failed load leaves the container empty.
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

void checkLoad(bool loaded, const _svPublicKey &key) {
    if (!loaded) {
        check(key.isEmpty());
        return;
    }
    LogNull log;
    DataBuffer blob, again;
    const DataBuffer none;
    check(keyToPublicKeyBlob(key, blob, log));
    _svPublicKey back;
    check(puttyKeyBlobsToKey(blob, none, true, back, log));
    check(keyToPublicKeyBlob(back, again, log) && again.equals(blob));
}

void loadText(const char *prefix, const uint8_t *data, size_t size, bool rfc4716) {
    StringBuffer text(prefix);
    if (!text.appendN(data, size)) return;
    XString x;
    if (!x.setFromSbUtf8(text)) return;
    LogNull log;
    StringBuffer comment;
    _svPublicKey key;
    checkLoad(rfc4716 ? key.loadRfc4716PublicKey(x, comment, log) : key.loadOpenSshPublicKey(x, comment, log), key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    loadText("ssh-", data, size, false);
    loadText("---- BEGIN SSH2 PUBLIC KEY ----\n", data, size, true);

    const size_t half = size / 2;
    DataBuffer pub, priv, whole;
    pub.borrowData(data, static_cast<uint32_t>(half));
    priv.borrowData(data + half, static_cast<uint32_t>(size - half));
    whole.borrowData(data, static_cast<uint32_t>(size));
    LogNull log;
    _svPublicKey key;
    checkLoad(puttyKeyBlobsToKey(pub, priv, false, key, log), key);
    checkLoad(puttyKeyBlobsToKey(whole, priv, true, key, log), key);
    checkLoad(openSShPrivKeyBlobToKey(whole, key, log), key);
    return 0;
}
