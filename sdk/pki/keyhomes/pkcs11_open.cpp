// PKCS#11: opening a session on a token, its texts, and its certificates paired with their keys.
#include <vector>

#include "platform/pkcs11/pkcs11module.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/keyhomes/pkcs11.h"

namespace sarvik {

using namespace platform;

namespace {

// What a module may make us hold: slots, objects, and the bytes of one attribute.
constexpr CK_ULONG kP11MaxSlots = 256;
// Tested between batches, so a list can end slightly above it: 4095 handles held and a full batch
// of 32 give 4127.
constexpr size_t kP11MaxObjects = 4096;
// A private key with a longer CKA_ID is left out of the pairing.
constexpr CK_ULONG kP11MaxIdLen = 1024;
// In bytes, 262144. A longer certificate is passed over and the listing goes on.
constexpr CK_ULONG kP11MaxCertLen = 256 * 1024;

// A blank-padded text field of the standard, trimmed.
void p11PaddedText(const CK_UTF8CHAR *field, size_t width, StringBuffer &out) {
    // Such a field has a fixed width and need not end in a null, so the width bounds the scan; a
    // null inside it ends the text early. A 32-byte label of "My Token" and 24 blanks gives "My
    // Token".
    out.clear();
    size_t n = 0;
    while (n < width && field[n] != 0)
        ++n;
    (void)out.appendN(field, n);
    out.trimWhitespace();
}

// A private key with its own copy of its CKA_ID, kept for the length of one listing so that
// certificates can be compared with it.
struct P11TokenKey {
    std::vector<uint8_t> id;
    Pkcs11Session::TokenKey key;
};

// 0 stands for a type this class does not sign with; p11ReadKeyType turns it into a failure.
int p11KeyTypeCode(CK_KEY_TYPE type) {
    switch (type) {
    case CKK_RSA:
        return Pkcs11Session::kKeyRsa;
    case CKK_DSA:
        return Pkcs11Session::kKeyDsa;
    case CKK_EC:
        return Pkcs11Session::kKeyEcc;
    default:
        return 0;
    }
}

} // namespace

bool Pkcs11Session::openSessionByLabel(const char *tokenLabel, bool readWrite, LogBase &log) {
    LogContextExitor ctx(log, "openPkcs11Session");
    // A blank label field trims to an empty text, which an empty request would match.
    if (!tokenLabel || !*tokenLabel) return fail("No token label.", log);
    return openSession(tokenLabel, 0, readWrite, log);
}

bool Pkcs11Session::openSessionBySlot(CK_SLOT_ID slot, bool readWrite, LogBase &log) {
    LogContextExitor ctx(log, "openPkcs11Session");
    // The null label tells openSession to use the slot as given. The slot number could not tell
    // it, since 0 is a valid slot.
    return openSession(nullptr, slot, readWrite, log);
}

bool Pkcs11Session::openSession(const char *tokenLabel, CK_SLOT_ID slot, bool readWrite, LogBase &log) {
    // The old session goes first, while its module is still loaded, and closing it unlinks the
    // certificates that use its key handles.
    if (m_session) (void)closePkcs11Session(log);
    // Cleared before the steps that can fail. Otherwise cardLacksPss and contextSpecificAuth could
    // judge a new token by the texts of the previous one.
    m_manufacturer.clear();
    m_libDesc.clear();
    m_tokenLabel.clear();
    if (!loadModule(log)) return false;
    const CK_FUNCTION_LIST &f = m_module->functions();
    if (!f.C_GetSlotList) return logFunctionNotFound("C_GetSlotList", log);
    if (!f.C_GetTokenInfo) return logFunctionNotFound("C_GetTokenInfo", log);
    if (!f.C_OpenSession) return logFunctionNotFound("C_OpenSession", log);
    if (tokenLabel) {
        CK_SLOT_ID slots[kP11MaxSlots];
        // Tells the module how many entries fit. With more slots than that it answers
        // CKR_BUFFER_TOO_SMALL, and the opening fails.
        CK_ULONG count = kP11MaxSlots;
        // CK_TRUE limits the list to slots with a token in them.
        const CK_RV rv = f.C_GetSlotList(CK_TRUE, slots, &count);
        noteRv(rv, log);
        if (rv != CKR_OK) return fail("C_GetSlotList failed.", log);
        bool found = false;
        // The first token with the label wins.
        for (CK_ULONG i = 0; i < count && i < kP11MaxSlots && !found; ++i) {
            CK_TOKEN_INFO info{};
            StringBuffer label;
            // One unreadable slot does not end the search, and its return value is not kept in
            // m_lastRv.
            if (f.C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            p11PaddedText(info.label, sizeof info.label, label);
            if (label.equals(tokenLabel)) {
                slot = slots[i];
                found = true;
            }
        }
        if (!found) {
            log.logError("No token has that label.");
            log.logData("tokenLabel", tokenLabel);
            return false;
        }
    }
    // Reading token information needs no session, so a failure here leaves nothing to close.
    if (!readTokenTexts(slot, log)) return false;
    CK_SESSION_HANDLE session = 0;
    // The standard requires CKF_SERIAL_SESSION on each opening; the read-write flag is the only
    // choice.
    const CK_RV rv =
        f.C_OpenSession(slot, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0), nullptr, nullptr, &session);
    noteRv(rv, log);
    if (rv != CKR_OK || session == 0) return fail("C_OpenSession failed.", log);
    m_session = session;
    m_userLoggedIn = m_soLoggedIn = false;
    log.logData("tokenLabel", m_tokenLabel.getString());
    return true;
}

bool Pkcs11Session::readTokenTexts(CK_SLOT_ID slot, LogBase &log) {
    const CK_FUNCTION_LIST &f = m_module->functions();
    CK_TOKEN_INFO token{};
    const CK_RV rv = f.C_GetTokenInfo(slot, &token);
    noteRv(rv, log);
    if (rv != CKR_OK) return fail("C_GetTokenInfo failed.", log);
    p11PaddedText(token.label, sizeof token.label, m_tokenLabel);
    p11PaddedText(token.manufacturerID, sizeof token.manufacturerID, m_manufacturer);
    // C_GetInfo describes the module, not the token. Without an answer m_libDesc stays empty and
    // the opening still succeeds.
    CK_INFO info{};
    if (f.C_GetInfo && f.C_GetInfo(&info) == CKR_OK)
        p11PaddedText(info.libraryDescription, sizeof info.libraryDescription, m_libDesc);
    return true;
}

namespace {

// The handles of the objects that match the template; false when the search fails.
bool p11FindObjects(const CK_FUNCTION_LIST &f, CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl, CK_ULONG n,
                    std::vector<CK_OBJECT_HANDLE> &out) {
    out.clear();
    // All three are tested before the search starts, because a search that was begun has to be
    // ended with C_FindObjectsFinal.
    if (!f.C_FindObjectsInit || !f.C_FindObjects || !f.C_FindObjectsFinal) return false;
    if (f.C_FindObjectsInit(session, tmpl, n) != CKR_OK) return false;
    bool ok = true;
    while (out.size() < kP11MaxObjects) {
        CK_OBJECT_HANDLE batch[32];
        CK_ULONG got = 0;
        // Leaves the loop rather than the function, so that the search is still ended. Left
        // active, it would make the next C_FindObjectsInit fail with CKR_OPERATION_ACTIVE.
        if (f.C_FindObjects(session, batch, 32, &got) != CKR_OK) {
            ok = false;
            break;
        }
        if (got == 0) break;
        // The second bound keeps the reads inside batch, whatever count the module reports.
        for (CK_ULONG i = 0; i < got && i < 32; ++i)
            out.push_back(batch[i]);
    }
    (void)f.C_FindObjectsFinal(session);
    return ok;
}

// One attribute's bytes, its size asked first and bounded.
bool p11ReadAttribute(const CK_FUNCTION_LIST &f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj,
                      CK_ATTRIBUTE_TYPE type, CK_ULONG maxLen, DataBuffer &out) {
    out.clear();
    // With a null pValue the module only fills in the length.
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (!f.C_GetAttributeValue || f.C_GetAttributeValue(session, obj, &a, 1) != CKR_OK) return false;
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > maxLen) return false;
    // An empty attribute is a success with empty output, so callers that need content test for it
    // themselves.
    if (a.ulValueLen == 0) return true;
    if (!out.ensureCapacity(a.ulValueLen)) return false;
    a.pValue = out.getData();
    if (f.C_GetAttributeValue(session, obj, &a, 1) != CKR_OK || a.ulValueLen > maxLen) return false;
    out.setSize(static_cast<uint32_t>(a.ulValueLen));
    return true;
}

// Reads the fixed-size value straight into a variable, so a single call is enough. It calls
// C_GetAttributeValue without a null test; listCertificates has made that test before.
bool p11ReadKeyType(const CK_FUNCTION_LIST &f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj, int &keyType) {
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE a{CKA_KEY_TYPE, &type, sizeof type};
    if (f.C_GetAttributeValue(session, obj, &a, 1) != CKR_OK || a.ulValueLen != sizeof type) return false;
    keyType = p11KeyTypeCode(type);
    return keyType != 0;
}

} // namespace

bool Pkcs11Session::listCertificates(const std::function<bool(const DataBuffer &der, const TokenKey *key)> &take,
                                     LogBase &log) {
    if (!m_session || !m_module) return fail("No PKCS11 session is open.", log);
    const CK_FUNCTION_LIST &f = m_module->functions();
    if (!f.C_GetAttributeValue) return logFunctionNotFound("C_GetAttributeValue", log);

    // The keys are collected before the certificates, so that each certificate can be handed over
    // with its key at once.
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE keyTmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    std::vector<CK_OBJECT_HANDLE> handles;
    if (!p11FindObjects(f, m_session, keyTmpl, 1, handles)) return fail("Failed to list the private keys.", log);
    std::vector<P11TokenKey> keys;
    for (CK_OBJECT_HANDLE h : handles) {
        DataBuffer id;
        int keyType = 0;
        // A key without a usable id or of an unsupported type is left out. A certificate that
        // belongs to it is still listed, with a null key.
        if (p11ReadAttribute(f, m_session, h, CKA_ID, kP11MaxIdLen, id) && !id.isEmpty() &&
            p11ReadKeyType(f, m_session, h, keyType))
            keys.push_back({std::vector<uint8_t>(id.getData(), id.getData() + id.getSize()), {h, keyType}});
    }
    log.logDataUint("numPrivateKeys", static_cast<uint32_t>(keys.size()));

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    CK_ATTRIBUTE certTmpl[] = {{CKA_CLASS, &certClass, sizeof certClass},
                               {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
    if (!p11FindObjects(f, m_session, certTmpl, 2, handles)) return fail("Failed to list the certificates.", log);
    for (CK_OBJECT_HANDLE h : handles) {
        DataBuffer der, id;
        // An object without a readable value is passed over; a missing id, read next, only means
        // that no key is found.
        if (!p11ReadAttribute(f, m_session, h, CKA_VALUE, kP11MaxCertLen, der) || der.isEmpty()) continue;
        (void)p11ReadAttribute(f, m_session, h, CKA_ID, kP11MaxIdLen, id);
        const TokenKey *key = nullptr;
        for (const P11TokenKey &k : keys) {
            if (id.isEmpty() || !id.equalsBytes(k.id.data(), k.id.size())) continue;
            // Points into keys, which ends with this call, so take has to copy what it wants to
            // keep. With several keys of the same id the first one is used.
            key = &k.key;
            break;
        }
        if (!take(der, key)) return false;
    }
    return true;
}

} // namespace sarvik
