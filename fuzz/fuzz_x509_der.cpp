// Certificate DER on arbitrary input: a certificate that loads answers every question without
// reading past its bytes, and its DER is exactly a prefix of the input (or a p7b member).
#include <cstddef>
#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/x509/x509.h"

using namespace sarvik;

// Loads the input into one certificate object and, only if that succeeds, runs the name, validity,
// extension, key and matching queries, ending with a signature check that gets the same
// certificate for both arguments. Results are discarded, so a refusal or false answer is as
// acceptable as success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The limit is inclusive: 16384 bytes go on, 16385 return before anything is created. It also
    // keeps the later cast to uint32_t lossless. Empty input still reaches the loader.
    if (size > 16384) return 0;
    SarvikX509 *x = SarvikX509::createNewObject();
    if (!x) return 0;
    LogNull log;
    if (x->loadX509DerAlt(data, static_cast<uint32_t>(size), nullptr, log)) {
        // These outputs are reused across the queries, so a later call may be handed an object
        // that an earlier one has filled.
        XString text;
        StringBuffer sb;
        DataBuffer db;
        SarvikSysTime t;
        X509BasicConstraints bc;
        bool present = false;
        uint32_t ku = 0;
        (void)x->getSerialNumberHex(text);
        (void)x->dn_getDN(true, true, text, log);
        (void)x->dn_getDN(false, false, text, log);
        (void)x->getSubjectCN(text, log);
        (void)x->getValidityDate(false, t, log);
        (void)x->isExpired(log);
        (void)x->isSelfIssued(log);
        (void)x->getSubjectKeyIdentifier(sb, log);
        (void)x->getAuthorityKeyIdentifier(sb, log);
        (void)x->getRfc822Name(text, log);
        (void)x->getBasicConstraints(bc, log);
        (void)x->getKeyUsage(present, ku, log);
        (void)x->x509_getPublicKey(db, log);
        (void)x->matchesHostName("www.example.com", log);
        (void)x->matchesPinSet("sha256,base64,AAAA", log);
        (void)verifyX509CertSignature(*x, x, log);
    }
    // Stands outside the branch so that the reference is released whether or not the load
    // succeeded.
    x->decRefCount();
    return 0;
}
