/*
 * Resolves library and function names to this process's own certificate functions, through a fixed
 * name table behind the loader interface, and settles which thread's derived data a shared
 * certificate context keeps.
 */
#include "platform/wincrypt/wincrypt.h"

#include <strings.h>

#include <cstring>

#include "platform/certstore/certstore.h"
#include "platform/os/errortext.h"

namespace platform {

CertContextData *CERT_CONTEXT::attachDerivedData(CertContextData *data) const {
    CertContextData *expected = nullptr;
    // Of several threads racing here, one swaps null for its pointer; the release half publishes
    // the finished object to the acquire load in derivedData.
    if (m_derived.compare_exchange_strong(expected, data, std::memory_order_acq_rel)) return data;
    delete data;
    // The failed exchange stored the winner's pointer in expected; the caller's own pointer is now
    // dangling, so only the returned one may be used.
    return expected;
}

namespace {

struct Export {
    const char *name;
    void *entry;
};

template <class Fn> void *entryOf(Fn fn) {
    // The signature is lost here, so a caller must cast the entry back to the exact function type
    // before calling it.
    return reinterpret_cast<void *>(fn);
}

const Export kCrypt32Exports[] = {
    {"CertOpenStore", entryOf(&crypt32::CertOpenStore)},
    {"CertCloseStore", entryOf(&crypt32::CertCloseStore)},
    {"CertEnumCertificatesInStore", entryOf(&crypt32::CertEnumCertificatesInStore)},
    {"CertFindCertificateInStore", entryOf(&crypt32::CertFindCertificateInStore)},
    {"CertCreateCertificateContext", entryOf(&crypt32::CertCreateCertificateContext)},
    {"CertDuplicateCertificateContext", entryOf(&crypt32::CertDuplicateCertificateContext)},
    {"CertFreeCertificateContext", entryOf(&crypt32::CertFreeCertificateContext)},
};

// The module handle of our crypt32: any distinct address will do.
char g_crypt32Module;

class SystemLoader final : public WinCryptLoader {
public:
    HMODULE loadLibrary(const char *name) override {
        if (name && strcasecmp(name, "crypt32.dll") == 0) return &g_crypt32Module;
        setLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }

    void *getProcAddress(HMODULE module, const char *name) override {
        // Handles are compared by address, and function names, unlike the library name, match
        // case-sensitively: "certopenstore" ends in ERROR_PROC_NOT_FOUND.
        if (module == &g_crypt32Module && name)
            for (const Export &e : kCrypt32Exports)
                if (strcmp(e.name, name) == 0) return e.entry;
        setLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
};

} // namespace

WinCryptLoader &systemWinCryptLoader() {
    static SystemLoader loader;
    return loader;
}

} // namespace platform
