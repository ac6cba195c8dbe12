/*
 * Exports a CNG private key as password-encrypted PKCS#8 and reads the key properties that decide
 * whether this may happen. cng_exportPrivateKey opens the storage provider and then the key, lets
 * exportPolicyAllows judge the policy and has CngExportParams prepare the encryption.
 * NCryptExportKey then runs twice with the same parameters, first for the size and then for the
 * bytes. The two property readers load ncrypt.dll themselves, so they can also be called on their
 * own with an open key handle.
 */
#include "sdk/pki/mscng.h"

#include <cstring>

#include "platform/os/errortext.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pki/cryptlibs.h"

namespace sarvik {

using namespace platform;

namespace {

// Frees the provider and key handles opened by one export, on every path.
struct CngExportHandles {
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    // The key is freed before the provider it was opened from.
    ~CngExportHandles() {
        CryptLibraries &libs = cryptLibs();
        (void)libs.ncryptFreeObject(key);
        (void)libs.ncryptFreeObject(provider);
    }
};

void logSecStatus(const char *line, SECURITY_STATUS status, LogBase &log) {
    log.logError(line);
    log.logDataHex("secStatus", static_cast<uint32_t>(status));
}

// The PKCS#12 encryption CNG applies to the export: triple DES, 2048 iterations, a random salt.
struct CngExportParams {
    DataBuffer secret;
    uint8_t algParam[16] = {};
    NCryptBuffer buffers[3] = {};
    // desc points at buffers, and after build buffers[2] points at algParam, all inside this same
    // object. A copy would still refer to the original, so the object has to stay in place until
    // the last NCryptExportKey call.
    NCryptBufferDesc desc = {0, 3, buffers};
    bool build(XString &password) {
        // Static because buffers[1] keeps its address after build returns. sizeof counts the
        // ending zero as well: 24 bytes for 23 characters.
        static const char kOid[] = "1.2.840.113549.1.12.1.3";
        secret.setSecure(true);
        if (!password.getUtf16LEDb(true, secret)) return false;
        const uint32_t iterations = 2048, saltLen = 8;
        // Two 32-bit numbers come before the salt: bytes 0 to 3 hold 2048 (00 08 00 00 in
        // little-endian order), bytes 4 to 7 the salt length 8, and bytes 8 to 15 the salt, which
        // fills the array exactly.
        std::memcpy(algParam, &iterations, 4);
        std::memcpy(algParam + 4, &saltLen, 4);
        if (!genRandomBytes(8, algParam + 8)) return false;
        buffers[0] = {secret.getSize(), NCRYPTBUFFER_PKCS_SECRET, secret.getData()};
        buffers[1] = {sizeof kOid, NCRYPTBUFFER_PKCS_ALG_OID, const_cast<char *>(kOid)};
        buffers[2] = {sizeof algParam, NCRYPTBUFFER_PKCS_ALG_PARAM, algParam};
        return true;
    }
};

// Steps 4 to 6 of the export: the policy must allow a repeatable export.
bool exportPolicyAllows(NCRYPT_KEY_HANDLE key, bool &notExportable, LogBase &log) {
    StringBuffer group;
    // The group is only logged, so failing to read it does not stop the export.
    if (!msCngGetKeyAlgorithmGroup(key, group, log)) {
        log.logInfo("Unable to get key algorithm group, assuming RSA.");
        group.clear();
        (void)group.append("RSA");
    }
    log.logDataSb("keyAlgorithmGroup", group);
    bool allowExport = false, allowPlain = false, allowArchiving = false, allowPlainArchiving = false;
    if (msCngGetKeyExportPolicy(key, allowExport, allowPlain, allowArchiving, allowPlainArchiving, log)) {
        log.logDataBool("exportAllowed", allowExport);
        log.logDataBool("exportAllowedInPlainText", allowPlain);
        log.logDataBool("exportOnceAllowed", allowArchiving);
        log.logDataBool("exportOnceAllowedInPlainText", allowPlainArchiving);
        // Either right is enough here. In CNG's bit values, a policy of 1 or 2 gets through, 4
        // (archiving alone) stops here, and 5 (export with archiving) passes this test but is
        // refused by the archiving check below.
        if (!allowExport && !allowPlain) {
            log.logError("This private key is non-exportable.");
            notExportable = true;
            return false;
        }
    } else {
        // A failed read leaves all four flags false, so the archiving check lets the key through
        // and NCryptExportKey has the final word.
        log.logInfo("Unable to get key export policy, assuming exportable.");
    }
    if (allowArchiving || allowPlainArchiving) {
        log.logError("This private key may only be exported once for archive purposes.");
        notExportable = true;
        return false;
    }
    return true;
}

} // namespace

bool msCngGetKeyAlgorithmGroup(NCRYPT_KEY_HANDLE key, StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "msCngGetKeyAlgorithmGroup");
    if (!key || !cryptLibs().loadNcrypt(log)) return false;
    uint8_t buf[128] = {};
    DWORD got = 0;
    // The last two bytes stay zero, so the text always ends.
    const SECURITY_STATUS st =
        cryptLibs().ncrypt().NCryptGetProperty(key, u"Algorithm Group", buf, sizeof buf - 2, &got, 0);
    if (st != 0) {
        logSecStatus("Failed to get NCRYPT_ALGORITHM_GROUP_PROPERTY", st, log);
        return false;
    }
    XString text;
    if (!text.appendUtf16LE(buf)) return false;
    // Cleared only after the property was read and converted, so those failures leave the caller's
    // text as it was.
    out.clear();
    return out.append(text.getUtf8());
}

bool msCngGetKeyExportPolicy(NCRYPT_KEY_HANDLE key, bool &allowExport, bool &allowPlaintextExport, bool &allowArchiving,
                             bool &allowPlaintextArchiving, LogBase &log) {
    LogContextExitor ctx(log, "msCngGetKeyExportPolicy");
    allowExport = allowPlaintextExport = allowArchiving = allowPlaintextArchiving = false;
    if (!key || !cryptLibs().loadNcrypt(log)) return false;
    uint32_t policy = 0;
    DWORD got = 0;
    const SECURITY_STATUS st = cryptLibs().ncrypt().NCryptGetProperty(
        key, u"Export Policy", reinterpret_cast<PBYTE>(&policy), sizeof policy, &got, 0);
    if (st != 0) {
        logSecStatus("Failed to get NCRYPT_EXPORT_POLICY_PROPERTY", st, log);
        return false;
    }
    allowExport = policy & NCRYPT_ALLOW_EXPORT_FLAG;
    allowPlaintextExport = policy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    allowArchiving = policy & NCRYPT_ALLOW_ARCHIVING_FLAG;
    allowPlaintextArchiving = policy & NCRYPT_ALLOW_PLAINTEXT_ARCHIVING_FLAG;
    return true;
}

bool cng_exportPrivateKey(XString &keyName, XString &storageProvider, bool machineKeyset, bool silent,
                          XString &password, DataBuffer &blob, bool &notExportable, int &failPoint, int &secStatus,
                          LogBase &log) {
    LogContextExitor ctx(log, "cng_exportPrivateKey");
    blob.setSecure(true);
    blob.secureClear();
    notExportable = false;
    // Both stay 0 when something other than the four NCrypt steps fails, such as loading the
    // library, the policy, the parameters or memory. Callers must go by the return value and
    // notExportable first.
    failPoint = secStatus = 0;
    log.logDataX("keyName", keyName);
    log.logDataX("storageProvider", storageProvider);
    log.logDataBool("machineKeyset", machineKeyset);
    log.logDataBool("silentFlag", silent);
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadNcrypt(log)) return false;
    const NcryptFunctions &nc = libs.ncrypt();
    const auto fail = [&](int point, SECURITY_STATUS st, const char *line) {
        logSecStatus(line, st, log);
        failPoint = point;
        secStatus = st;
        return false;
    };

    CngExportHandles h;
    SECURITY_STATUS st = nc.NCryptOpenStorageProvider(&h.provider, storageProvider.getUtf16(), 0);
    if (st != 0) return fail(kCngOpenProvider, st, "NCryptOpenStorageProvider failed.");
    const DWORD openFlags = (machineKeyset ? NCRYPT_MACHINE_KEY_FLAG : 0) | (silent ? NCRYPT_SILENT_FLAG : 0);
    st = nc.NCryptOpenKey(h.provider, &h.key, keyName.getUtf16(), 0, openFlags);
    if (st != 0) {
        // Zeroed so that the destructor of h does not pass on whatever the failed call left in the
        // handle.
        h.key = 0;
        return fail(kCngOpenKey, st, "NCryptOpenKey failed.");
    }
    if (!exportPolicyAllows(h.key, notExportable, log)) return false;

    CngExportParams params;
    if (!params.build(password)) return false;
    const DWORD exportFlags = silent ? NCRYPT_SILENT_FLAG : 0;
    DWORD size = 0;
    // Without an output buffer the call only reports the size needed.
    st = nc.NCryptExportKey(h.key, 0, u"PKCS8_PRIVATEKEY", &params.desc, nullptr, 0, &size, exportFlags);
    if (st != 0) return fail(kCngExportSize, st, "NCryptExportKey failed.");
    log.logDataUint("exportBlobSize", size);
    // The sum is made in 64 bits so that it cannot wrap. A reported size of 1200 gives a room of
    // 1456 in a buffer of 1712, so the second call may return somewhat more than was announced.
    // The check below keeps room + 256 within 32 bits.
    const uint64_t room = uint64_t{size} + 256;
    if (room > 0xFFFFFFFFu - 256 || !blob.ensureCapacity(room + 256)) return false;
    DWORD got = 0;
    st = nc.NCryptExportKey(h.key, 0, u"PKCS8_PRIVATEKEY", &params.desc, blob.getData(), static_cast<DWORD>(room), &got,
                            exportFlags);
    if (st != 0) return fail(kCngExport, st, "NCryptExportKey failed.");
    // The blob gets its size only after this check, so it never claims more bytes than the call
    // was allowed to write.
    if (got > room) return false;
    log.logDataUint("exportBlobSize", got);
    blob.setSize(got);
    return true;
}

} // namespace sarvik
