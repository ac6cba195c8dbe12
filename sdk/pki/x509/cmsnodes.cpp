/*
 * Builds ASN.1 trees from the inside out for the CMS code; a null from a failed inner call makes
 * the enclosing cmsNode fail too, so nested calls need no checks of their own.
 */
#include "sdk/pki/x509/cmsnodes.h"

#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"

namespace sarvik {

Asn1 *cmsNode(Asn1 *node, std::initializer_list<Asn1 *> children) {
    RcRef<Asn1> owner(node);
    bool ok = node != nullptr;
    for (Asn1 *child : children) {
        if (ok && child) {
            ok = node->appendSubItem(child); // takes the reference, also when it fails
            continue;
        }
        // Releases a child that no parent has taken, here and for those after a failure.
        RcRef<Asn1> dropped(child);
        ok = false;
    }
    return ok ? owner.release() : nullptr;
}

Asn1 *cmsSequence(std::initializer_list<Asn1 *> children) {
    return cmsNode(Asn1::newSequence(), children);
}

Asn1 *cmsOid(const char *dotted) {
    if (Asn1 *oid = Asn1::newOid(dotted)) return oid;
    return Asn1::newUniversal(6, true, nullptr, 0);
}

} // namespace sarvik
