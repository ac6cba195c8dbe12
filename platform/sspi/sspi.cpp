// The security-package table over GSSAPI (RFC 2744, SPNEGO RFC 4178), loaded at run time.
#include "platform/sspi/sspi.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <new>

#include "platform/sspi/gssapi.h"

namespace platform {

namespace {

// The identifier arrays are not const because gss_OID_desc holds a plain void pointer; the code
// here does not write to them.
unsigned char kSpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};                            // 1.3.6.1.5.5.2
unsigned char kKerberosOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};        // 1.2.840.113554.1.2.2
unsigned char kHostBasedOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04}; // ...1.2.1.4
unsigned char kUserNameOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};  // ...1.2.1.1
// Name types for gss_import_name: the first reads text as a service at a host and is used for
// targets, the second reads it as a user name and is used for credentials.
gss_OID_desc kHostBasedService = {sizeof kHostBasedOid, kHostBasedOid};
gss_OID_desc kUserName = {sizeof kUserNameOid, kUserNameOid};

// Big enough for any Kerberos ticket a KDC hands out with its authorization data.
constexpr ULONG kGssMaxToken = 65535;

// One offered package: the name callers ask for, and the mechanism handed to GSSAPI for it.
struct GssPackage {
    const char *name;
    const char *comment;
    gss_OID_desc mech;
};
GssPackage kGssPackages[] = {
    {"Negotiate", "SPNEGO through GSSAPI", {sizeof kSpnegoOid, kSpnegoOid}},
    {"Kerberos", "Kerberos 5 through GSSAPI", {sizeof kKerberosOid, kKerberosOid}},
};
constexpr ULONG kGssPackageCount = sizeof kGssPackages / sizeof kGssPackages[0];

// Matches without regard to case. The result points into the static table, so credentials can keep
// it without owning it; an unknown or null name gives null.
const GssPackage *findGssPackage(const char *name) {
    if (!name) return nullptr;
    for (const GssPackage &p : kGssPackages)
        if (strcasecmp(p.name, name) == 0) return &p;
    return nullptr;
}

// The loaded library and its entry points. The pointers are valid while the handle stays open, and
// a null handle means that loading has not succeeded.
struct GssLibrary {
    void *handle = nullptr;
    gss_import_name_fn importName = nullptr;
    gss_release_name_fn releaseName = nullptr;
    gss_acquire_cred_fn acquireCred = nullptr;
    gss_acquire_cred_with_password_fn acquireCredWithPassword = nullptr; // optional: not every library has it
    gss_release_cred_fn releaseCred = nullptr;
    gss_init_sec_context_fn initSecContext = nullptr;
    gss_delete_sec_context_fn deleteSecContext = nullptr;
    gss_release_buffer_fn releaseBuffer = nullptr;
    gss_display_status_fn displayStatus = nullptr;
};

// Returns whether the symbol exists, so that required ones can be chained with && while the result
// is ignored for an optional one.
template <class Fn> bool bindSymbol(void *handle, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return fn != nullptr;
}

// What a credential handle points to. It owns cred, which has to be released through the library
// before the object is deleted; the package pointer is borrowed.
struct GssCredential {
    static constexpr uintptr_t kTag = 0x43524544; // tells our handles from garbage
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    const GssPackage *package = nullptr;
};

// What a context handle points to. The context and the imported target live from the first step
// until destroy. The tag differs from the credential's, so one kind of handle is refused where the
// other is expected.
struct GssContext {
    static constexpr uintptr_t kTag = 0x43545854;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    // Kept for the whole exchange, because each step passes the target to the library again.
    gss_name_t target = GSS_C_NO_NAME;
};

// A handle carries the object's address in dwLower and its type's tag in dwUpper. Only the handle
// is examined, not the object; a cleared handle has tag 0 and gives null.
template <class T> T *sspiObject(const SecHandle *h) {
    return h && h->dwUpper == T::kTag ? reinterpret_cast<T *>(h->dwLower) : nullptr;
}

template <class T> SecHandle sspiHandle(T *object) {
    return SecHandle{reinterpret_cast<uintptr_t>(object), T::kTag};
}

// Returns the first token buffer and passes over other types. Null means there is none: allowed
// for input, an error for output.
SecBuffer *findTokenBuffer(SecBufferDesc *desc) {
    if (!desc || !desc->pBuffers) return nullptr;
    for (ULONG i = 0; i < desc->cBuffers; ++i)
        if (desc->pBuffers[i].BufferType == SECBUFFER_TOKEN) return &desc->pBuffers[i];
    return nullptr;
}

// Translates bit by bit, so the two sets of values need not agree: confidentiality with integrity
// gives 16 | 32 = 48. Request bits without a counterpart here are dropped silently.
ULONG gssFlags(ULONG req) {
    ULONG flags = 0;
    if (req & ISC_REQ_DELEGATE) flags |= GSS_C_DELEG_FLAG;
    if (req & ISC_REQ_MUTUAL_AUTH) flags |= GSS_C_MUTUAL_FLAG;
    if (req & ISC_REQ_REPLAY_DETECT) flags |= GSS_C_REPLAY_FLAG;
    if (req & ISC_REQ_SEQUENCE_DETECT) flags |= GSS_C_SEQUENCE_FLAG;
    if (req & ISC_REQ_CONFIDENTIALITY) flags |= GSS_C_CONF_FLAG;
    if (req & ISC_REQ_INTEGRITY) flags |= GSS_C_INTEG_FLAG;
    return flags;
}

// The reverse mapping, applied to the flags the library reports and not to those requested. A
// caller that depends on a property has to check it in the result.
ULONG contextAttributes(OM_uint32 flags) {
    ULONG attr = 0;
    if (flags & GSS_C_DELEG_FLAG) attr |= ISC_RET_DELEGATE;
    if (flags & GSS_C_MUTUAL_FLAG) attr |= ISC_RET_MUTUAL_AUTH;
    if (flags & GSS_C_REPLAY_FLAG) attr |= ISC_RET_REPLAY_DETECT;
    if (flags & GSS_C_SEQUENCE_FLAG) attr |= ISC_RET_SEQUENCE_DETECT;
    if (flags & GSS_C_CONF_FLAG) attr |= ISC_RET_CONFIDENTIALITY;
    if (flags & GSS_C_INTEG_FLAG) attr |= ISC_RET_INTEGRITY;
    return attr;
}

// Maps a GSSAPI result to a status code. Success is decided on both error fields, the kind of
// failure on the routine field alone. So 0x00000001 means continue, 0x00070000 means no
// credentials, and 0x01000000, a calling error alone, ends in the default case.
SECURITY_STATUS securityStatusOf(OM_uint32 major, OM_uint32 minor) {
    if ((major & kGssErrorMask) == 0) return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
    switch (major & kGssRoutineErrorMask) {
    case GSS_S_NO_CRED:
    case GSS_S_CREDENTIALS_EXPIRED:
        return SEC_E_NO_CREDENTIALS;
    case GSS_S_BAD_NAME:
        return SEC_E_TARGET_UNKNOWN;
    case GSS_S_DEFECTIVE_TOKEN:
        return SEC_E_INVALID_TOKEN;
    case GSS_S_FAILURE:
        // SPNEGO hands out minor codes of its own, so only the Kerberos package can tell this case.
        if (minor == KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN) return SEC_E_TARGET_UNKNOWN;
        return SEC_E_INTERNAL_ERROR;
    default:
        return SEC_E_INTERNAL_ERROR;
    }
}

// One text per thread, so parallel logins do not overwrite each other's message. It has to be read
// on the thread whose call failed, before that thread starts another credential or context call,
// as those clear it.
thread_local std::string t_lastStatusText;

// Implements the security function table on GSSAPI. The usual path is to acquire a credential,
// initialize a context repeatedly while it asks to continue, then delete the context and free the
// credential. Each of these goes through library(), which loads on first use. Handles wrap heap
// objects owned by the caller until the matching free call, and failures leave their text in
// t_lastStatusText.
class GssapiTable final : public SecurityFunctionTableA {
public:
    // Keeps just the name; a library that cannot be loaded shows up in the later calls, not here.
    explicit GssapiTable(const char *libraryName) : m_libraryName(libraryName ? libraryName : "") {}
    // Closes the library without freeing outstanding credentials or contexts, so those must be
    // released first.
    ~GssapiTable() override {
        if (m_lib.handle) dlclose(m_lib.handle);
    }

    SECURITY_STATUS EnumerateSecurityPackagesA(ULONG *count, SecPkgInfoA **packages) override {
        if (!count || !packages) return SEC_E_INTERNAL_ERROR;
        *count = 0;
        *packages = nullptr;
        // A missing library is reported as success with zero packages, not as an error.
        if (!library()) return SEC_E_OK;
        // The caller gives the array back through FreeContextBuffer. The name and comment pointers
        // in it refer to static text and are not freed.
        SecPkgInfoA *list = new (std::nothrow) SecPkgInfoA[kGssPackageCount];
        if (!list) return SEC_E_INSUFFICIENT_MEMORY;
        for (ULONG i = 0; i < kGssPackageCount; ++i)
            list[i] = SecPkgInfoA{0, 1, 0, kGssMaxToken, kGssPackages[i].name, kGssPackages[i].comment};
        *count = kGssPackageCount;
        *packages = list;
        return SEC_E_OK;
    }

    SECURITY_STATUS AcquireCredentialsHandleA(const char *, const char *packageName, ULONG credentialUse, void *,
                                              void *authData, void *, void *, CredHandle *credential,
                                              TimeStamp *) override {
        t_lastStatusText.clear();
        const GssLibrary *lib = library();
        const GssPackage *package = findGssPackage(packageName);
        if (!lib || !package) return SEC_E_SECPKG_NOT_FOUND;
        // Client side only: inbound credentials are refused.
        if (!credential || credentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNKNOWN_CREDENTIALS;
        GssCredential *made = new (std::nothrow) GssCredential;
        if (!made) return SEC_E_INSUFFICIENT_MEMORY;
        made->package = package;
        // With an identity the login uses its user name and password; without one it uses the
        // credentials the library finds by default.
        const SECURITY_STATUS status =
            authData ? acquireWithPassword(*lib, *package, *static_cast<const SEC_WINNT_AUTH_IDENTITY_A *>(authData),
                                           made->cred)
                     : acquireDefault(*lib, *package, made->cred);
        // The object was not handed out yet, so it is deleted here; the caller's handle is left
        // unchanged.
        if (status != SEC_E_OK) {
            delete made;
            return status;
        }
        *credential = sspiHandle(made);
        return SEC_E_OK;
    }

    SECURITY_STATUS FreeCredentialsHandle(CredHandle *credential) override {
        GssCredential *cred = sspiObject<GssCredential>(credential);
        const GssLibrary *lib = library();
        if (!cred || !lib) return SEC_E_INVALID_HANDLE;
        OM_uint32 minor = 0;
        // Uses the address of the handle because the library resets it. The returned status is
        // ignored: the object goes away regardless.
        lib->releaseCred(&minor, &cred->cred);
        delete cred;
        *credential = SecHandle{0, 0};
        return SEC_E_OK;
    }

    // Runs one step of the login. A null context means the first call, which creates the context
    // and imports the target; later calls pass the handle back with the server's token as input.
    // targetName is therefore used on the first call alone.
    SECURITY_STATUS InitializeSecurityContextA(CredHandle *credential, CtxtHandle *context, const char *targetName,
                                               ULONG contextReq, ULONG, ULONG, SecBufferDesc *input, ULONG,
                                               CtxtHandle *newContext, SecBufferDesc *output, ULONG *contextAttr,
                                               TimeStamp *) override {
        t_lastStatusText.clear();
        const GssLibrary *lib = library();
        GssCredential *cred = sspiObject<GssCredential>(credential);
        SecBuffer *out = findTokenBuffer(output);
        // A context that is given but not recognised is refused, not treated as a first call.
        if (!lib || !cred || (context && !sspiObject<GssContext>(context))) return SEC_E_INVALID_HANDLE;
        // Checked before anything is allocated, so this return has nothing to clean up.
        if (!out || !out->pvBuffer) return SEC_E_BUFFER_TOO_SMALL;
        GssContext *ctx = context ? sspiObject<GssContext>(context) : new (std::nothrow) GssContext;
        if (!ctx) return SEC_E_INSUFFICIENT_MEMORY;
        // If the import fails, the step is skipped and its status goes to the clean-up below.
        SECURITY_STATUS status = context ? SEC_E_OK : importTarget(*lib, targetName, ctx->target);
        if (status == SEC_E_OK) status = step(*lib, *cred, *ctx, contextReq, findTokenBuffer(input), *out, contextAttr);
        // Continue-needed is a normal outcome: the token goes to the server and another call
        // follows.
        const bool failed = status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED;
        if (!context && failed) {
            // A first step that fails leaves no context behind, as the caller gets no handle.
            destroy(*lib, ctx);
            return status;
        }
        // Reached on success and also when a later step fails. In that case the context still
        // exists and the caller has to delete it. On a first call this is how the caller gets its
        // handle, so newContext is needed there.
        if (newContext) *newContext = sspiHandle(ctx);
        return status;
    }

    SECURITY_STATUS CompleteAuthToken(CtxtHandle *context, SecBufferDesc *) override {
        // The GSSAPI packages never ask for a completion step.
        return sspiObject<GssContext>(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
    }

    // Clears the caller's handle after the object is gone, so a second delete through the same
    // variable returns an invalid-handle status.
    SECURITY_STATUS DeleteSecurityContext(CtxtHandle *context) override {
        GssContext *ctx = sspiObject<GssContext>(context);
        const GssLibrary *lib = library();
        if (!ctx || !lib) return SEC_E_INVALID_HANDLE;
        destroy(*lib, ctx);
        *context = SecHandle{0, 0};
        return SEC_E_OK;
    }

    // Only the package list is ever handed out by this table.
    SECURITY_STATUS FreeContextBuffer(void *buffer) override {
        // The array form pairs with the new[] in EnumerateSecurityPackagesA; null does nothing.
        delete[] static_cast<SecPkgInfoA *>(buffer);
        return SEC_E_OK;
    }

    std::string lastStatusText() override { return t_lastStatusText; }

private:
    // call_once lets one thread load while others wait, after which m_lib is read without a lock.
    // A load that failed is not tried again during this table's life.
    const GssLibrary *library() {
        std::call_once(m_loadOnce, [this] { load(); });
        return m_lib.handle ? &m_lib : nullptr;
    }

    // Collects everything in a local copy and assigns m_lib last. A half-bound library is closed
    // and leaves m_lib.handle null, so callers of library() never see missing required entry
    // points.
    void load() {
        void *handle = dlopen(m_libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        GssLibrary lib;
        lib.handle = handle;
        const bool complete = bindSymbol(handle, "gss_import_name", lib.importName) &&
                              bindSymbol(handle, "gss_release_name", lib.releaseName) &&
                              bindSymbol(handle, "gss_acquire_cred", lib.acquireCred) &&
                              bindSymbol(handle, "gss_release_cred", lib.releaseCred) &&
                              bindSymbol(handle, "gss_init_sec_context", lib.initSecContext) &&
                              bindSymbol(handle, "gss_delete_sec_context", lib.deleteSecContext) &&
                              bindSymbol(handle, "gss_release_buffer", lib.releaseBuffer) &&
                              bindSymbol(handle, "gss_display_status", lib.displayStatus);
        if (!complete) {
            dlclose(handle);
            return;
        }
        // Result ignored on purpose: acquireWithPassword tests the pointer and reports its
        // absence.
        bindSymbol(handle, "gss_acquire_cred_with_password", lib.acquireCredWithPassword);
        m_lib = lib;
    }

    // Records the library's words for a failure: the general status, then the mechanism's own.
    static SECURITY_STATUS failure(const GssLibrary &lib, OM_uint32 major, OM_uint32 minor) {
        // Gives text such as "general text: mechanism text", where the second part is added just
        // for a nonzero minor code. The text is stored before the status is mapped, so callers may
        // return the result directly or replace it.
        t_lastStatusText = displayStatus(lib, major, GSS_C_GSS_CODE);
        if (minor != 0) t_lastStatusText += ": " + displayStatus(lib, minor, GSS_C_MECH_CODE);
        return securityStatusOf(major, minor);
    }

    static std::string displayStatus(const GssLibrary &lib, OM_uint32 code, int type) {
        std::string text;
        // The library's position in a multi-part message: it starts at 0, is passed back unchanged
        // for the next part, and returns to 0 after the last.
        OM_uint32 more = 0;
        // A status may come in several messages; a library that never says it is done stops here.
        for (int i = 0; i < 8; ++i) {
            OM_uint32 minor = 0;
            gss_buffer_desc message{0, nullptr};
            // If the text itself cannot be fetched, whatever was collected so far is returned.
            if ((lib.displayStatus(&minor, code, type, GSS_C_NO_OID, &more, &message) & kGssErrorMask) != 0) break;
            if (!text.empty()) text += "; ";
            text.append(static_cast<const char *>(message.value), message.length);
            // Each part is a separate library allocation, so it is released within the loop after
            // its text is copied.
            lib.releaseBuffer(&minor, &message);
            if (more == 0) break;
        }
        return text;
    }

    static SECURITY_STATUS acquireDefault(const GssLibrary &lib, const GssPackage &package, gss_cred_id_t &cred) {
        // A set of one restricts the credential to the chosen package. The cast is needed because
        // the C types have no const.
        gss_OID_set_desc mechs{1, const_cast<gss_OID>(&package.mech)};
        OM_uint32 minor = 0;
        // Without a name the library picks its default identity. The two null results are the
        // granted mechanisms and lifetime, which are not used.
        const OM_uint32 major =
            lib.acquireCred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred, nullptr, nullptr);
        return major == GSS_S_COMPLETE ? SEC_E_OK : failure(lib, major, minor);
    }

    // The identity's user, "@" and its domain when it has one (a Kerberos principal name).
    static SECURITY_STATUS acquireWithPassword(const GssLibrary &lib, const GssPackage &package,
                                               const SEC_WINNT_AUTH_IDENTITY_A &id, gss_cred_id_t &cred) {
        // An empty password may come with a null pointer, but a nonzero length needs one. The user
        // must be present, and the flags must be exactly the ANSI value.
        if (id.Flags != SEC_WINNT_AUTH_IDENTITY_ANSI || !id.User || id.UserLength == 0 ||
            (id.PasswordLength && !id.Password))
            return SEC_E_UNKNOWN_CREDENTIALS;
        if (!lib.acquireCredWithPassword) {
            t_lastStatusText = "the GSSAPI library cannot acquire credentials with a password";
            return SEC_E_UNKNOWN_CREDENTIALS;
        }
        // Built from the given lengths, so the fields need no terminator. User "user" with domain
        // "REALM" gives "user@REALM"; without a domain the name stands alone.
        std::string principal(reinterpret_cast<const char *>(id.User), id.UserLength);
        if (id.Domain && id.DomainLength)
            principal.append("@").append(reinterpret_cast<const char *>(id.Domain), id.DomainLength);
        // Points into principal, which has to stay unchanged until the import returns.
        gss_buffer_desc nameText{principal.size(), principal.data()};
        gss_name_t name = GSS_C_NO_NAME;
        OM_uint32 minor = 0;
        OM_uint32 major = lib.importName(&minor, &nameText, &kUserName, &name);
        if (major != GSS_S_COMPLETE) {
            // Called for its text alone: whatever the mapped status, a name that cannot be
            // imported is reported as unknown credentials.
            failure(lib, major, minor);
            return SEC_E_UNKNOWN_CREDENTIALS;
        }
        gss_buffer_desc password{id.PasswordLength, const_cast<unsigned char *>(id.Password)};
        gss_OID_set_desc mechs{1, const_cast<gss_OID>(&package.mech)};
        major = lib.acquireCredWithPassword(&minor, name, &password, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred,
                                            nullptr, nullptr);
        // A second variable, because releasing the name writes a minor code and would replace the
        // one that explains a failed acquire.
        OM_uint32 ignored = 0;
        // Done before the result is tested, so the name is freed on success and on failure.
        lib.releaseName(&ignored, &name);
        return major == GSS_S_COMPLETE ? SEC_E_OK : failure(lib, major, minor);
    }

    static SECURITY_STATUS importTarget(const GssLibrary &lib, const char *targetName, gss_name_t &target) {
        if (!targetName || !*targetName) return SEC_E_OK; // the package decides whether it needs one
        gss_buffer_desc text{strlen(targetName), const_cast<char *>(targetName)};
        OM_uint32 minor = 0;
        // The library allocates the name. It is stored in the context, and destroy releases it.
        const OM_uint32 major = lib.importName(&minor, &text, &kHostBasedService, &target);
        return major == GSS_S_COMPLETE ? SEC_E_OK : failure(lib, major, minor);
    }

    // Performs one exchange with the library: the server's token goes in, the next token comes out
    // into the caller's buffer. On entry out.cbBuffer is the room available; on return it is the
    // number of bytes written.
    static SECURITY_STATUS step(const GssLibrary &lib, GssCredential &cred, GssContext &ctx, ULONG contextReq,
                                const SecBuffer *input, SecBuffer &out, ULONG *contextAttr) {
        gss_buffer_desc inToken{input ? input->cbBuffer : 0u, input ? input->pvBuffer : nullptr};
        gss_buffer_desc outToken{0, nullptr};
        OM_uint32 minor = 0, retFlags = 0;
        // The context is passed by address: empty on the first step, filled in by the library,
        // then continued on later ones. The lifetime 0 asks for the default, and a missing input
        // buffer is passed as no token at all.
        const OM_uint32 major = lib.initSecContext(
            &minor, cred.cred, &ctx.ctx, ctx.target, const_cast<gss_OID>(&cred.package->mech), gssFlags(contextReq), 0,
            GSS_C_NO_CHANNEL_BINDINGS, input ? &inToken : GSS_C_NO_BUFFER, nullptr, &outToken, &retFlags, nullptr);
        // Only errors record a text; success and continue-needed are mapped without one.
        SECURITY_STATUS status = (major & kGssErrorMask) ? failure(lib, major, minor) : securityStatusOf(major, minor);
        if (outToken.length > out.cbBuffer) {
            // A failure already found keeps its own status and text, which say more than the size
            // problem.
            if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
                t_lastStatusText = "the token does not fit the output buffer";
                status = SEC_E_BUFFER_TOO_SMALL;
            }
            // Tells the caller that nothing was written. With room for 100 bytes and a token of
            // 2000, no part is copied, as a cut token would be useless.
            out.cbBuffer = 0;
        } else {
            // Copied even when the step failed, because GSSAPI may produce an error token meant
            // for the other side.
            if (outToken.length) memcpy(out.pvBuffer, outToken.value, outToken.length);
            out.cbBuffer = static_cast<ULONG>(outToken.length);
        }
        // Must come after the copy, since outToken.value is the library's memory. It overwrites
        // minor, which is no longer needed by then.
        lib.releaseBuffer(&minor, &outToken);
        if (contextAttr) *contextAttr = contextAttributes(retFlags);
        return status;
    }

    // Frees the parts that exist, so it also serves a context whose import or first step failed.
    // The library's objects go first, because their pointers are lost with ctx.
    static void destroy(const GssLibrary &lib, GssContext *ctx) {
        OM_uint32 minor = 0;
        if (ctx->ctx != GSS_C_NO_CONTEXT) lib.deleteSecContext(&minor, &ctx->ctx, GSS_C_NO_BUFFER);
        if (ctx->target != GSS_C_NO_NAME) lib.releaseName(&minor, &ctx->target);
        delete ctx;
    }

    const std::string m_libraryName;
    std::once_flag m_loadOnce;
    // Written once by load() under m_loadOnce and only read afterwards, until the destructor
    // closes the handle.
    GssLibrary m_lib;
};

} // namespace

// Returns the same table to all callers, who must not delete it. It is non-null even if the
// library cannot be loaded, because loading waits for the first call that needs it.
SecurityFunctionTableA *initSecurityInterface() {
    // Never destroyed: the library's own exit handlers may still run after ours.
    static GssapiTable *const table = new GssapiTable("libgssapi_krb5.so.2");
    return table;
}

// Makes a separate table with its own load of the named library. The caller owns it and gets null
// when memory runs out; credentials and contexts made through it must be freed before it is
// destroyed.
std::unique_ptr<SecurityFunctionTableA> newGssapiSecurityInterface(const char *libraryName) {
    return std::unique_ptr<SecurityFunctionTableA>(new (std::nothrow) GssapiTable(libraryName));
}

} // namespace platform
