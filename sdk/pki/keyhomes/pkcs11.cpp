// PKCS#11 (Cryptoki 2.40): the return-value names, the module, the login, signing and closing.
#include "sdk/pki/keyhomes/pkcs11.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/pkcs11/pkcs11module.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/keyhomes/pinjson.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

using namespace platform;

namespace {

// One row of the table. The name is a literal, so the pointer that returnValueName hands out stays
// valid for the life of the program.
struct P11RvName {
    CK_RV rv;
    const char *name;
};

// Every return value the standard defines, CKR_OK to CKR_OPERATION_CANCEL_FAILED.
constexpr P11RvName kP11RvNames[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x7, "CKR_ARGUMENTS_BAD"},
    {0x8, "CKR_NO_EVENT"},
    {0x9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x1B, "CKR_ACTION_PROHIBITED"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x42, "CKR_AEAD_DECRYPT_FAILED"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA1, "CKR_PIN_INVALID"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA3, "CKR_PIN_EXPIRED"},
    {0xA4, "CKR_PIN_LOCKED"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1B0, "CKR_NEW_PIN_MODE"},
    {0x1B1, "CKR_NEXT_OTP"},
    {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1B6, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1B7, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1B8, "CKR_PIN_TOO_WEAK"},
    {0x1B9, "CKR_PUBLIC_KEY_INVALID"},
    {0x200, "CKR_FUNCTION_REJECTED"},
    {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED"},
    {0x202, "CKR_OPERATION_CANCEL_FAILED"},
};
// A row dropped or added by mistake stops the build here; a wrong value or name inside a row does
// not.
static_assert(sizeof kP11RvNames / sizeof kP11RvNames[0] == 97, "the standard defines 97 return values");

// PSS parameters by the PSS hash id; any other id is SHA-256.
struct P11PssRow {
    // The key of the row; the other three fields go into the mechanism parameters unchanged.
    int hashId;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    // In bytes.
    CK_ULONG saltLen;
};
// In each row the salt is as long as the digest and MGF1 uses the same hash: 20 bytes for SHA-1,
// 48 for SHA-384. SHA-256 has no row because p11PssParams supplies it when the search finds
// nothing.
constexpr P11PssRow kP11PssRows[] = {
    {kHashSha1, CKM_SHA_1, CKG_MGF1_SHA1, 20},
    {kHashSha384, CKM_SHA384, CKG_MGF1_SHA384, 48},
    {kHashSha512, CKM_SHA512, CKG_MGF1_SHA512, 64},
    {kHashSha3_256, CKM_SHA3_256, CKG_MGF1_SHA3_256, 32},
    {kHashSha3_384, CKM_SHA3_384, CKG_MGF1_SHA3_384, 48},
    {kHashSha3_512, CKM_SHA3_512, CKG_MGF1_SHA3_512, 64},
};

CK_RSA_PKCS_PSS_PARAMS p11PssParams(int pssHashId) {
    for (const P11PssRow &row : kP11PssRows)
        if (row.hashId == pssHashId) return {row.hash, row.mgf, row.saltLen};
    return {CKM_SHA256, CKG_MGF1_SHA256, 32};
}

// The JSON role of a member: "so" is the security officer's other name.
bool p11RoleIs(const StringBuffer &role, const char *name) {
    // Case is ignored, and the alias works for "admin" alone: a member "SO" answers to "admin" but
    // not to "user".
    return role.equalsIgnoreCase(name) || (std::string_view(name) == "admin" && role.equalsIgnoreCase("so"));
}

} // namespace

// Starts without a module, a session or a login. The PIN buffers are made secure here, before a
// PIN can reach them.
Pkcs11Session::Pkcs11Session()
    : m_module(nullptr), m_session(0), m_userLoggedIn(false), m_soLoggedIn(false), m_lastRv(CKR_OK) {
    m_userPin.setSecure(true);
    m_soPin.setSecure(true);
    m_contextPin.setSecure(true);
}

// The public object closed the session and unlinked its certificates before.
Pkcs11Session::~Pkcs11Session() {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    releaseModule();
}

// Only stores the path. The next call that needs the module goes through loadModule, which sees
// that the path differs from m_loadedPath and swaps the modules.
void Pkcs11Session::put_SharedLibPath(const XString &path) {
    CritSecExitor lock(this);
    (void)m_sharedLibPath.copyFromX(path);
}

void Pkcs11Session::get_SharedLibPath(XString &out) {
    CritSecExitor lock(this);
    (void)out.copyFromX(m_sharedLibPath);
}

// The manufacturer has to match in full, the library description only at its start. Both are read
// when a session is opened, so before that the answer is false.
bool Pkcs11Session::cardLacksPss() const {
    return m_manufacturer.equals("bit4id srl") || m_libDesc.beginsWith("AKD eID Middleware");
}

const char *Pkcs11Session::returnValueName(CK_RV rv) {
    for (const P11RvName &n : kP11RvNames)
        if (n.rv == rv) return n.name;
    return nullptr;
}

// ---- the module ----

void Pkcs11Session::releaseModule() {
    // loadModule also comes here before the first load, when m_module is still null.
    Pkcs11Module::release(m_module);
    m_module = nullptr;
    m_loadedPath.clear();
}

// The full path first, then the base name on the system's library path.
bool Pkcs11Session::loadModule(LogBase &log) {
    StringBuffer full;
    if (!full.append(m_sharedLibPath.getUtf8())) return false;
    // The calls before a login or a signature usually end here, at the cost of one comparison.
    // m_loadedPath holds the path that was asked for, even when the base name was what loaded;
    // with the base name stored instead, this test would fail and the module would be reloaded on
    // each call.
    if (m_module && full.equals(m_loadedPath.getUtf8())) return true;
    releaseModule();
    if (full.isEmpty()) return fail("The SharedLibPath property is not yet set.", log);
    std::string error;
    m_module = Pkcs11Module::acquire(full.getString(), error);
    if (!m_module) {
        StringBuffer base;
        if (!base.append(full.getString())) return false;
        base.stripDirectory();
        // A path without a directory gives the same text again, and a second attempt would only
        // repeat the first.
        if (!base.equals(full.getString())) {
            log.logData("filename", base.getString());
            std::string baseError;
            m_module = Pkcs11Module::acquire(base.getString(), baseError);
        }
    }
    if (!m_module) {
        log.logError("Failed to load the PKCS11 library.");
        // The error of the first attempt is the one reported, since it concerns the path the
        // application set; baseError is dropped.
        log.logError(error.c_str());
        log.logData("dllFilename", full.getString());
        return false;
    }
    (void)m_loadedPath.setFromUtf8(full.getString());
    return true;
}

// Returns false so that a caller can report and leave in one statement. An entry of a module's
// function list may be null, so entries are tested before they are called.
bool Pkcs11Session::logFunctionNotFound(const char *functionName, LogBase &log) {
    log.logError("Function not found");
    log.logData("functionName", functionName);
    log.logData("sharedLibPath", m_sharedLibPath.getUtf8());
    return false;
}

// Besides logging, this keeps the login state in step with what the token reports.
void Pkcs11Session::logReturnValueName(CK_RV rv, LogBase &log) {
    if (const char *name = returnValueName(rv)) {
        log.logData("pkcs11_error_code", name);
    } else {
        // A value without a name in the table, such as a vendor's 0x80000001, is logged as that
        // hex text. The longest 64-bit result takes 2 + 16 characters and the terminator, 19 of
        // the 24 bytes.
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%lx", rv);
        log.logData("pkcs11_error_code", hex);
    }
    if (rv == CKR_TOKEN_NOT_PRESENT) log.logError("(There is no smart card in the reader)");
    // The token no longer holds the login. If the flag stayed set, pkcs11Login would refuse the
    // next user login as already done.
    if (rv == CKR_USER_NOT_LOGGED_IN) m_userLoggedIn = false;
}

void Pkcs11Session::noteRv(CK_RV rv, LogBase &log) {
    m_lastRv = rv;
    if (rv != CKR_OK) logReturnValueName(rv, log);
}

// ---- login ----

void Pkcs11Session::setRoleLoggedIn(int userType, const StringBuffer *pin) {
    // Types other than 0 and 1 have no flag and no kept PIN here: a context-specific login counts
    // for one operation, so there is no lasting state to record.
    StringBuffer *kept = userType == 1 ? &m_userPin : userType == 0 ? &m_soPin : nullptr;
    if (!kept) return;
    (userType == 1 ? m_userLoggedIn : m_soLoggedIn) = true;
    // A null pin only marks the role as logged in. The comparison covers a caller that passes the
    // kept buffer itself, because clearing it would destroy the text before it could be copied.
    if (pin && pin != kept) {
        kept->secureClear();
        (void)kept->appendSb(*pin);
    }
}

// One C_Login; "already logged in" counts as success.
bool Pkcs11Session::loginOnce(CK_USER_TYPE type, const StringBuffer &pin, LogBase &log) {
    // Needs a loaded module and an open session. loginJson relies on the checks in pkcs11Login,
    // while loginPlain calls loadModule itself.
    const CK_FUNCTION_LIST &f = m_module->functions();
    if (!f.C_Login) return logFunctionNotFound("C_Login", log);
    // The PIN goes over with its length and no terminator. The casts are there because C_Login
    // declares its text parameter without const.
    const CK_RV rv =
        f.C_Login(m_session, type, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin.getString())), pin.getSize());
    m_lastRv = rv;
    // An application's sessions on one token share their login state, so a login made through
    // another session gives this answer. m_lastRv keeps the code although the result is true.
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        log.logError("C_Login -- already logged in.");
        return true;
    }
    if (rv != CKR_OK) {
        log.logError("C_Login failed.");
        logReturnValueName(rv, log);
        return false;
    }
    return true;
}

// Walks the members once, logs in with those of the requested role and stores the PIN of other
// roles for signing. With userType 1 and {"user":"1234","sign":"5678"}, 1234 goes to C_Login and
// is kept in m_userPin, while 5678 only lands in m_contextPin, where contextSpecificAuth finds it
// at the next signature.
bool Pkcs11Session::loginJson(int userType, const char *pin, LogBase &log) {
    StringBuffer text;
    text.setSecure(true);
    JsonPins json;
    if (!text.append(pin) || !json.load(text)) return fail("The PIN text is not a JSON object.", log);
    bool used = false;
    for (int i = 0; i < json.count(); ++i) {
        StringBuffer role, value;
        // A member that cannot be read is passed over. If it was the only one for the role, used
        // stays false and the login fails below.
        if (!json.at(i, role, value)) continue;
        // The role goes to the log, the PIN does not.
        log.logData("role", role.getString());
        const bool isUser = p11RoleIs(role, "user"), isAdmin = p11RoleIs(role, "admin");
        // Done before the wanted test, so that a user or admin login also picks up the PIN for
        // signing. With several such members the last one stays.
        if (!isUser && !isAdmin) {
            m_contextPin.secureClear();
            (void)m_contextPin.appendSb(value);
        }
        // For userType 2 the wanted members are the ones that are neither user nor admin.
        const bool wanted = userType == 1 ? isUser : userType == 0 ? isAdmin : !isUser && !isAdmin;
        if (!wanted) continue;
        log.logDataLong("userType", userType);
        // A refusal ends the walk at once: the members after it are neither presented to the token
        // nor kept.
        if (!loginOnce(static_cast<CK_USER_TYPE>(userType), value, log)) return false;
        log.logInfo("PIN authentication succeeded for the role.");
        setRoleLoggedIn(userType, &value);
        used = true;
    }
    // A text without a PIN for the role logs nobody in.
    if (!used) return fail("The JSON PIN text has no PIN for the requested role.", log);
    log.logDataBool("userLoggedIn", m_userLoggedIn);
    return true;
}

bool Pkcs11Session::loginPlain(int userType, const char *pin, LogBase &log) {
    // Types above 2 count as the user. Negative ones were already mapped in pkcs11Login, and
    // contextSpecificAuth passes 2.
    if (userType > 2) userType = 1;
    log.logDataLong("userType", userType);
    if (!loadModule(log)) return false;
    StringBuffer value;
    value.setSecure(true);
    if (!value.append(pin)) return fail("Out of memory error.", log);
    if (!loginOnce(static_cast<CK_USER_TYPE>(userType), value, log)) return false;
    // Only after the token accepted the login, so a refused PIN does not replace the one kept from
    // an earlier success.
    setRoleLoggedIn(userType, &value);
    logSuccessFailureTo(true, log);
    return true;
}

// The entry to both kinds of login. A negative type is mapped first, so that the "already logged
// in" test for the user applies to it as well.
bool Pkcs11Session::pkcs11Login(int userType, const char *pin, bool ignoreLoggedIn, LogBase &log) {
    if (userType < 0) userType = 1;
    if (!m_session || !m_module) return fail("No PKCS11 session is open.", log);
    // ignoreLoggedIn lets a repeated login through, which contextSpecificAuth needs for tokens
    // that want the user PIN again while the user is logged in.
    if (userType == 1 && m_userLoggedIn && !ignoreLoggedIn)
        return fail("User already logged in.  Must first logout.", log);
    if (userType == 0 && m_soLoggedIn && !ignoreLoggedIn)
        return fail("Security officer already logged in.  Must first logout.", log);
    if (!pin) return fail("Null PIN.", log);
    // The text alone decides: 1234 goes to loginPlain, while 12:34 goes to loginJson, where load
    // refuses it and nothing reaches the token.
    return JsonPins::looksLikeJson(pin) ? loginJson(userType, pin, log) : loginPlain(userType, pin, log);
}

// ---- signing ----

// The login some tokens ask for after C_SignInit, before each signature.
bool Pkcs11Session::contextSpecificAuth(LogBase &log) {
    // These tokens take the user PIN again under user type 1 instead of the context-specific type
    // 2.
    if (m_libDesc.beginsWith("Portugal eID")) {
        log.logInfo("PIN authenticating after the signing operation has been initialized...");
        // A local secure copy is passed on, so the text in use is not the buffer that
        // setRoleLoggedIn clears after a success.
        StringBuffer pin;
        pin.setSecure(true);
        if (!pin.appendSb(m_userPin) || !pkcs11Login(1, pin.getString(), true, log))
            log.logError("Context specific user PIN authentication failed.");
        // A failed login is only logged here. Signing goes on, and the result of C_Sign decides.
        return true;
    }
    // Only loginJson fills m_contextPin, so after a plain login the signature goes ahead without a
    // further PIN.
    if (m_contextPin.isEmpty()) return true;
    LogContextExitor ctx(log, "contextSpecificPinAuth");
    log.logData("contextSpecificPin", "********");
    StringBuffer pin;
    pin.setSecure(true);
    // Goes to loginPlain directly: by way of pkcs11Login, a PIN with a colon or a brace would be
    // read as JSON. Type 2 leaves m_contextPin as it is, ready for the next signature.
    if (pin.appendSb(m_contextPin) && loginPlain(2, pin.getString(), log)) return true;
    return fail("Context specific PIN authentication failed.", log);
}

// Chooses the mechanism from the key type, starts the operation, does the extra login if one is
// needed, wraps the digest where the mechanism leaves that to the caller, and signs. sig is
// emptied at the start and gets a size only on success, so it is empty after a failure.
bool Pkcs11Session::pkcs11_sign(CK_OBJECT_HANDLE keyHandle, int keyType, uint32_t maxSigLen, bool pss, int pssHashId,
                                bool digestInfo, int hashId, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    if (!m_manufacturer.isEmpty() || !m_libDesc.isEmpty()) {
        log.logData("cardManufacturer", m_manufacturer.getString());
        log.logData("cardLibDesc", m_libDesc.getString());
    }
    log.logDataBool("asnEncode", digestInfo);
    log.logDataUint("szData", data.getSize());
    sig.clear();
    // C_Sign writes straight into this storage, so the room must exist beforehand. With a
    // maxSigLen of 256, 288 bytes are reserved and 256 are offered to the module.
    if (!sig.ensureCapacity(static_cast<size_t>(maxSigLen) + 32)) return fail("Out of memory error.", log);
    if (!loadModule(log)) return false;
    if (!m_session) return fail("No PKCS11 session is open.", log);
    if (keyHandle == 0) return fail("No PKCS11 private key handle.", log);
    log.logDataLong("certKeyType", keyType);
    if (keyType == kKeyRsa) {
        log.logDataBool("rsaPss", pss);
        log.logDataLong("pssHashAlg", pssHashId);
    }
    const CK_FUNCTION_LIST &f = m_module->functions();
    if (!f.C_SignInit) return logFunctionNotFound("C_SignInit", log);
    if (!f.C_Sign) return logFunctionNotFound("C_Sign", log);

    // Filled for any key type but used only by PSS. It must outlive the C_SignInit call, because
    // the mechanism holds a pointer to it.
    CK_RSA_PKCS_PSS_PARAMS params = p11PssParams(pssHashId);
    // The starting value serves RSA with PKCS#1 v1.5. This mechanism pads the input but neither
    // hashes it nor adds a DigestInfo.
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    if (keyType == kKeyEcc) {
        mech.mechanism = CKM_ECDSA;
    } else if (keyType == kKeyDsa) {
        mech.mechanism = CKM_DSA;
    } else if (keyType == kKeyRsa && pss) {
        mech = {CKM_RSA_PKCS_PSS, &params, sizeof params};
    } else if (keyType != kKeyRsa) {
        // Plain RSA matches no branch and keeps the starting mechanism; only types other than the
        // three known ones get here.
        log.logError("PKCS11 signing not supported for this key type");
        log.logDataLong("certKeyType", keyType);
        return false;
    }
    CK_RV rv = f.C_SignInit(m_session, &mech, keyHandle);
    noteRv(rv, log);
    if (rv != CKR_OK) return fail("C_SignInit failed.", log);
    // Has to stand between C_SignInit and C_Sign: a context-specific login applies to the
    // operation just started, and a token refuses it when none is active.
    if (!contextSpecificAuth(log)) return false;

    DataBuffer wrapped;
    const DataBuffer *toSign = &data;
    // Only PKCS#1 v1.5 signs a DigestInfo, that is, the digest behind the identifier of its hash.
    // PSS, DSA and ECDSA take the bytes of data as they are, as does v1.5 when digestInfo is
    // false.
    if (keyType == kKeyRsa && !pss && digestInfo) {
        StringBuffer oid;
        // A hash without an OID cannot be named in a DigestInfo, so it is refused before one is
        // built.
        if (!hashAlgIdToOidText(hashId, oid)) {
            log.logError("No OID available for selected hash algorithm");
            log.logDataLong("pkcsv15_hashAlg", hashId);
            return false;
        }
        if (log.isVerbose()) log.logData("pkcsv15_hashOid", oid.getString());
        if (!buildDigestInfo(hashId, data.getData(), data.getSize(), true, wrapped, log)) return false;
        log.logDataUint("asn_size", wrapped.getSize());
        toSign = &wrapped;
    } else {
        log.logDataUint("data_size", data.getSize());
    }
    // On the way in this is the room offered, on the way out the length of the signature.
    CK_ULONG sigLen = maxSigLen;
    rv = f.C_Sign(m_session, const_cast<CK_BYTE *>(toSign->getData()), toSign->getSize(), sig.getData(), &sigLen);
    noteRv(rv, log);
    // A reported length above the room offered counts as a failure, even with CKR_OK, so setSize
    // does not go beyond the reserved storage.
    if (rv == CKR_OK && sigLen <= maxSigLen) {
        log.logDataUint("sigSize", static_cast<uint32_t>(sigLen));
        sig.setSize(static_cast<uint32_t>(sigLen));
        return true;
    }
    log.logError("C_Sign failed.");
    // These hints only go to the log. Nothing is tried again here; another padding or hash is up
    // to the caller.
    if (rv == CKR_DATA_LEN_RANGE && keyType == kKeyRsa && pss) {
        log.logInfo("Try using PKCSv15 padding instead of PSS");
        log.logInfo("It may be that your smart card does not support RSA PSS padding.");
    }
    if (rv == CKR_FUNCTION_FAILED && hashId != kHashSha1) {
        StringBuffer hint("Try using SHA1 instead of ");
        (void)hashAlgIdToName(hashId, hint);
        log.logInfo(hint.getString());
    }
    return false;
}

// ---- closing ----

bool Pkcs11Session::closePkcs11Session(LogBase &log) {
    // The certificates come first, and also when no session is open: they refer to this object
    // with key handles that mean nothing once the session is closed.
    unlinkCertificates(log);
    bool ok = false;
    if (!m_session) {
        log.logError("No PKCS11 session is open.");
    } else if (loadModule(log)) {
        const CK_FUNCTION_LIST &f = m_module->functions();
        if (!f.C_CloseSession) {
            logFunctionNotFound("C_CloseSession", log);
        } else {
            const CK_RV rv = f.C_CloseSession(m_session);
            noteRv(rv, log);
            if (rv != CKR_OK) {
                // m_session and the login flags stay as they were, so hasSession still answers
                // true after a failed close.
                log.logError("C_CloseSession failed.");
            } else {
                // 0 is this class's mark for "no session"; openSession refuses a handle of 0 for
                // that reason.
                m_session = 0;
                m_userLoggedIn = m_soLoggedIn = false;
                ok = true;
            }
        }
    }
    return ok;
}

bool Pkcs11Session::CloseSession() {
    // Unlinking the certificates may drop the references that kept this object alive.
    incRefCount();
    bool ok;
    {
        CritSecExitor lock(this);
        LogContextExitor ctx(getLog(), "CloseSession");
        ok = closePkcs11Session(getLog());
    }
    // Comes after the block that holds the lock. If this is the last reference the object may be
    // destroyed, which must not happen while its own lock is held.
    decRefCount();
    return ok;
}

} // namespace sarvik
