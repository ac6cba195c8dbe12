/*
 * Shares loaded PKCS#11 libraries through a process-wide list guarded by one mutex. Acquiring
 * opens the library, compares its dlopen handle with those in the list, and for a new one fills a
 * function table and calls C_Initialize; releasing undoes this in reverse when the user count
 * reaches zero. The lock is held over both paths, calls into the module included, so two threads
 * cannot start or unload the same library at once. A module joins the list after it has started,
 * so a listed module is ready for use. Each successful acquire must be paired with one release.
 */
#include "platform/pkcs11/pkcs11module.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

namespace {

// With an 8-byte CK_ULONG the structure must take 24 bytes; padding or a field of another width
// stops the build here.
static_assert(sizeof(CK_RSA_PKCS_PSS_PARAMS) == 3 * sizeof(CK_ULONG), "PSS parameters are three CK_ULONGs");

// Owns the modules through plain pointers: callers of acquire borrow them, and release deletes
// them. Read or change the list, and the user counts of the modules in it, with the lock held.
struct ModuleRegistry {
    std::mutex lock;
    std::vector<Pkcs11Module *> modules;
};

ModuleRegistry &registry() {
    static ModuleRegistry *r = new ModuleRegistry(); // lives as long as the process: modules may outlive statics
    return *r;
}

// The function type is deduced from the field being filled. A missing symbol leaves the field null
// without reporting an error, so callers must test it.
template <class Fn> void bindByName(void *handle, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
}

// A module without C_GetFunctionList: every entry point by its own name.
void bindEveryFunction(void *handle, CK_FUNCTION_LIST &f) {
// One token gives both the symbol's name and the field, so the two cannot drift apart: C_Sign
// becomes bindByName(handle, "C_Sign", f.C_Sign).
#define SARVIK_PKCS11_BIND(name) bindByName(handle, #name, f.name)
    SARVIK_PKCS11_BIND(C_Initialize);
    SARVIK_PKCS11_BIND(C_Finalize);
    SARVIK_PKCS11_BIND(C_GetInfo);
    SARVIK_PKCS11_BIND(C_GetSlotList);
    SARVIK_PKCS11_BIND(C_GetSlotInfo);
    SARVIK_PKCS11_BIND(C_GetTokenInfo);
    SARVIK_PKCS11_BIND(C_GetMechanismList);
    SARVIK_PKCS11_BIND(C_GetMechanismInfo);
    SARVIK_PKCS11_BIND(C_InitToken);
    SARVIK_PKCS11_BIND(C_InitPIN);
    SARVIK_PKCS11_BIND(C_SetPIN);
    SARVIK_PKCS11_BIND(C_OpenSession);
    SARVIK_PKCS11_BIND(C_CloseSession);
    SARVIK_PKCS11_BIND(C_CloseAllSessions);
    SARVIK_PKCS11_BIND(C_GetSessionInfo);
    SARVIK_PKCS11_BIND(C_GetOperationState);
    SARVIK_PKCS11_BIND(C_SetOperationState);
    SARVIK_PKCS11_BIND(C_Login);
    SARVIK_PKCS11_BIND(C_Logout);
    SARVIK_PKCS11_BIND(C_CreateObject);
    SARVIK_PKCS11_BIND(C_CopyObject);
    SARVIK_PKCS11_BIND(C_DestroyObject);
    SARVIK_PKCS11_BIND(C_GetObjectSize);
    SARVIK_PKCS11_BIND(C_GetAttributeValue);
    SARVIK_PKCS11_BIND(C_SetAttributeValue);
    SARVIK_PKCS11_BIND(C_FindObjectsInit);
    SARVIK_PKCS11_BIND(C_FindObjects);
    SARVIK_PKCS11_BIND(C_FindObjectsFinal);
    SARVIK_PKCS11_BIND(C_EncryptInit);
    SARVIK_PKCS11_BIND(C_Encrypt);
    SARVIK_PKCS11_BIND(C_EncryptUpdate);
    SARVIK_PKCS11_BIND(C_EncryptFinal);
    SARVIK_PKCS11_BIND(C_DecryptInit);
    SARVIK_PKCS11_BIND(C_Decrypt);
    SARVIK_PKCS11_BIND(C_DecryptUpdate);
    SARVIK_PKCS11_BIND(C_DecryptFinal);
    SARVIK_PKCS11_BIND(C_DigestInit);
    SARVIK_PKCS11_BIND(C_Digest);
    SARVIK_PKCS11_BIND(C_DigestUpdate);
    SARVIK_PKCS11_BIND(C_DigestKey);
    SARVIK_PKCS11_BIND(C_DigestFinal);
    SARVIK_PKCS11_BIND(C_SignInit);
    SARVIK_PKCS11_BIND(C_Sign);
    SARVIK_PKCS11_BIND(C_SignUpdate);
    SARVIK_PKCS11_BIND(C_SignFinal);
    SARVIK_PKCS11_BIND(C_SignRecoverInit);
    SARVIK_PKCS11_BIND(C_SignRecover);
    SARVIK_PKCS11_BIND(C_VerifyInit);
    SARVIK_PKCS11_BIND(C_Verify);
    SARVIK_PKCS11_BIND(C_VerifyUpdate);
    SARVIK_PKCS11_BIND(C_VerifyFinal);
    SARVIK_PKCS11_BIND(C_VerifyRecoverInit);
    SARVIK_PKCS11_BIND(C_VerifyRecover);
    SARVIK_PKCS11_BIND(C_DigestEncryptUpdate);
    SARVIK_PKCS11_BIND(C_DecryptDigestUpdate);
    SARVIK_PKCS11_BIND(C_SignEncryptUpdate);
    SARVIK_PKCS11_BIND(C_DecryptVerifyUpdate);
    SARVIK_PKCS11_BIND(C_GenerateKey);
    SARVIK_PKCS11_BIND(C_GenerateKeyPair);
    SARVIK_PKCS11_BIND(C_WrapKey);
    SARVIK_PKCS11_BIND(C_UnwrapKey);
    SARVIK_PKCS11_BIND(C_DeriveKey);
    SARVIK_PKCS11_BIND(C_SeedRandom);
    SARVIK_PKCS11_BIND(C_GenerateRandom);
    SARVIK_PKCS11_BIND(C_GetFunctionStatus);
    SARVIK_PKCS11_BIND(C_CancelFunction);
    SARVIK_PKCS11_BIND(C_WaitForSlotEvent);
#undef SARVIK_PKCS11_BIND
}

// The entry points of the loaded library; false when it is no PKCS#11 module.
bool bindModule(void *handle, CK_FUNCTION_LIST &f, std::string &error) {
    CK_C_GetFunctionList getList = nullptr;
    bindByName(handle, "C_GetFunctionList", getList);
    CK_FUNCTION_LIST *list = nullptr;
    // A missing function, a failing call or a null list all lead to binding by name below.
    if (getList && getList(&list) == CKR_OK && list) {
        // The table is copied, so later calls go through this module's own copy and not through
        // the list pointer.
        f = *list;
        return true;
    }
    bindEveryFunction(handle, f);
    // C_Initialize decides whether binding by name succeeded; other entries may stay null.
    if (f.C_Initialize) return true;
    error = "The library is not a PKCS#11 module: it has neither a function list (C_GetFunctionList) nor "
            "C_Initialize.";
    return false;
}

// Turns a return code into hex for messages, 48 into 0x30. The longest 64-bit result is 2 + 16
// characters and the terminator, 19 of the 24 bytes.
std::string hexRv(CK_RV rv) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", rv);
    return text;
}

} // namespace

Pkcs11Module *Pkcs11Module::acquire(const std::string &path, std::string &error) {
    error.clear();
    if (path.empty()) {
        error = "No PKCS#11 library is named.";
        return nullptr;
    }
    ModuleRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Clears an older error, so the text read after a failure belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here and not in a later call. RTLD_LOCAL keeps the C_
    // names, which PKCS#11 modules have in common, out of the global symbol scope.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        error = std::string("dlopen failed: ") + (why ? why : "unknown error");
        if (error.find("wrong ELF class") != std::string::npos)
            error += " (the library is built for the other word size: a 32-bit library cannot load in a 64-bit "
                     "process, or the reverse)";
        return nullptr;
    }
    // dlopen returns the same handle for a library that is already loaded, so two different paths
    // to one library end up sharing a module.
    for (Pkcs11Module *m : r.modules) {
        if (m->m_handle != handle) continue;
        dlclose(handle); // the module keeps its own reference
        ++m->m_users;
        return m;
    }
    Pkcs11Module *m = new (std::nothrow) Pkcs11Module();
    if (!m) {
        dlclose(handle);
        error = "Out of memory.";
        return nullptr;
    }
    m->m_handle = handle;
    if (bindModule(handle, m->m_functions, error)) {
        // A function list taken from the module was not checked for this entry; the binding by
        // name was.
        if (!m->m_functions.C_Initialize) {
            error = "The module has no C_Initialize.";
        } else {
            // The module may be called from several threads: it uses the system's own locking.
            CK_C_INITIALIZE_ARGS args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
            const CK_RV rv = m->m_functions.C_Initialize(&args);
            // Another loader in this process may have started it already; that one finalises it.
            if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
                m->m_users = 1;
                m->m_finalise = rv == CKR_OK;
                r.modules.push_back(m);
                return m;
            }
            error = "C_Initialize failed: " + hexRv(rv);
        }
    }
    // The object's destructor does not close the handle, so a failed start closes it here. The
    // module was not yet listed, so no other caller can hold it.
    dlclose(handle);
    delete m;
    return nullptr;
}

void Pkcs11Module::release(Pkcs11Module *module) {
    if (!module) return;
    ModuleRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = std::find(r.modules.begin(), r.modules.end(), module);
    // An unknown pointer is caught by the first test before it is dereferenced; otherwise one user
    // is dropped, and the module stays while others remain.
    if (it == r.modules.end() || --module->m_users > 0) return;
    // C_Finalize has to run before dlclose, because its code lives in the library being unloaded.
    if (module->m_finalise && module->m_functions.C_Finalize) module->m_functions.C_Finalize(nullptr);
    dlclose(module->m_handle);
    r.modules.erase(it);
    delete module;
}

} // namespace platform
