// What a server sends during a key exchange, by the first input byte: 0 a KEXINIT, parsed and
// negotiated against the default client lists; 1 an EXT_INFO; 2 to 9 a host-key blob and a
// signature blob (two SSH strings) checked for the host-key kind 1 to 8 over a fixed H; 10 to 12
// a Curve25519, P-256 or group-14 reply to a client value made first. Every reader stays within
// the input and a refusal leaves nothing half-chosen.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/sshdata.h"
#include "sdk/ssh/sshhostkey.h"
#include "sdk/ssh/sshkex.h"
#include "sdk/ssh/sshnegotiate.h"

using namespace sarvik;

namespace {

void serverKexInit(const DataBuffer &in, LogNull &log) {
    SshServerKexInit server;
    if (!server.parse(in, log)) return;
    SshClientOffer offer;
    const StringBuffer ident("SSH-2.0-fuzz");
    check(offer.build(ident, log));
    SshNegotiated out;
    int reason = 0;
    if (sshNegotiate(offer, server, ident, out, reason, log)) {
        check(reason == kSshReasonNone && out.kex != kSshKexNone && out.hostKeyKind != kSshHostKeyNone);
    } else {
        check(reason != kSshReasonNone);
    }
}

void hostKey(int kind, const DataBuffer &in, LogNull &log) {
    SshReader r(in);
    ByteReader blob, sig;
    if (!r.getString(blob) || !r.getString(sig)) return;
    DataBuffer b, s, h;
    check(b.append(blob.data(), blob.remaining()) && s.append(sig.data(), sig.remaining()) && h.appendByteN(0x5a, 32));
    SshHostKeyFingerprints fp;
    (void)sshVerifyHostKey(kind, b, s, h, fp, log);
}

void reply(int kex, const DataBuffer &in, LogNull &log) {
    SshKeyExchange x;
    DataBuffer init, ks, sig;
    check(x.begin(kex, kSshHashSha256, log) && x.buildInit(16, init, log));
    if (!x.takeReply(in, ks, sig, log)) return;
    check(ks.getSize() <= in.getSize() && sig.getSize() <= in.getSize());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    LogNull log;
    DataBuffer in;
    check(in.append(data + 1, size - 1));
    const uint8_t which = data[0] % 13;
    if (which == 0) {
        serverKexInit(in, log);
    } else if (which == 1) {
        std::vector<std::string> algs;
        bool found = false;
        (void)sshParseExtInfo(in, algs, found, log);
    } else if (which <= 9) {
        hostKey(which - 1, in, log);
    } else {
        static const int kKex[] = {kSshKexCurve25519, kSshKexNistp256, kSshKexGroup14Sha256};
        reply(kKex[which - 10], in, log);
    }
    return 0;
}
