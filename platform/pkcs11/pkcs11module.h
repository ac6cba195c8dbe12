// PKCS#11 modules loaded at run time (dlopen of the library the application names). A module is
// loaded and initialised (C_Initialize) once per process however many users it has, and finalised
// (C_Finalize) and unloaded when its last user lets go.
#pragma once

#include <string>

#include "platform/pkcs11/cryptoki.h"

namespace platform {

class Pkcs11Module {
public:
    // The module at the path (a full path, or a base name looked up on the library path), shared
    // with every other user of the same library; null with the reason in error (dlerror's text, a
    // hint when the library is built for the other word size, or the module's failing call).
    static Pkcs11Module *acquire(const std::string &path, std::string &error);
    // Drops one user; the last one finalises and unloads the module. Null is ignored.
    static void release(Pkcs11Module *module);

    // The module's entry points: its own function list, or else the functions found by name (an
    // entry the module lacks is null).
    const CK_FUNCTION_LIST &functions() const { return m_functions; }

    Pkcs11Module(const Pkcs11Module &) = delete;
    Pkcs11Module &operator=(const Pkcs11Module &) = delete;

private:
    Pkcs11Module() = default;
    ~Pkcs11Module() = default;

    void *m_handle = nullptr;
    int m_users = 0;
    bool m_finalise = false; // this process's C_Initialize started it, so C_Finalize is ours to call
    CK_FUNCTION_LIST m_functions{};
};

} // namespace platform
