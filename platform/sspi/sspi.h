// The security-package interface that the authentication code was written against: a function
// table for the client side of a security context (package list, outbound credentials, successive
// tokens), with the handle, buffer and status types it uses.
//
// This system's table (initSecurityInterface) lists "Negotiate" (SPNEGO) and "Kerberos" when the
// GSSAPI library libgssapi_krb5.so.2 loads and has the calls the table needs; without it the list
// is empty. No other package exists, so callers that ask for NTLM take their own fall-back.
//
// Narrow texts (package and target names, an identity's user, domain and password) are UTF-8 here:
// the packages underneath take UTF-8, and a password outside a single-byte code page must reach
// them intact. A target is a host-based service name, "service@host".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

using SECURITY_STATUS = int32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using TimeStamp = int64_t;

// Status values: success, informational (SEC_I_) and errors (SEC_E_).
constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS secError(uint32_t code) {
    return static_cast<SECURITY_STATUS>(code);
}
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = secError(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = secError(0x80090301);
constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = secError(0x80090303);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = secError(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = secError(0x80090305);
constexpr SECURITY_STATUS SEC_E_NOT_OWNER = secError(0x80090306);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = secError(0x80090308);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = secError(0x8009030C);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = secError(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = secError(0x8009030E);
constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = secError(0x80090311);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = secError(0x80090321);

constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 1;

// Context requirements asked of InitializeSecurityContextA, and the attributes it returns.
constexpr ULONG ISC_REQ_DELEGATE = 0x1;
constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x2;
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_REQ_INTEGRITY = 0x10000;
constexpr ULONG ISC_RET_DELEGATE = 0x1;
constexpr ULONG ISC_RET_MUTUAL_AUTH = 0x2;
constexpr ULONG ISC_RET_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_RET_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_RET_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_RET_INTEGRITY = 0x10000;

struct SecPkgInfoA {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;
    const char *Name;
    const char *Comment;
};

// A credentials or context handle: two words that only the table interprets.
struct SecHandle {
    uintptr_t dwLower;
    uintptr_t dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void *pvBuffer;
};

struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    SecBuffer *pBuffers;
};

struct SEC_WINNT_AUTH_IDENTITY_A {
    const unsigned char *User;
    ULONG UserLength;
    const unsigned char *Domain; // null: none
    ULONG DomainLength;
    const unsigned char *Password;
    ULONG PasswordLength;
    ULONG Flags;
};

class SecurityFunctionTableA {
public:
    virtual ~SecurityFunctionTableA() = default;

    // The packages; the array is released with FreeContextBuffer.
    virtual SECURITY_STATUS EnumerateSecurityPackagesA(ULONG *count, SecPkgInfoA **packages) = 0;
    // Outbound credentials of a package: those of the logged-on user when authData is null, else
    // those of the SEC_WINNT_AUTH_IDENTITY_A it points to.
    virtual SECURITY_STATUS AcquireCredentialsHandleA(const char *principal, const char *package, ULONG credentialUse,
                                                      void *logonId, void *authData, void *getKeyFn, void *getKeyArg,
                                                      CredHandle *credential, TimeStamp *expiry) = 0;
    virtual SECURITY_STATUS FreeCredentialsHandle(CredHandle *credential) = 0;
    // One step of the context: context is null on the first call, which returns the new one in
    // newContext; the token goes into the caller's first SECBUFFER_TOKEN output buffer, whose
    // cbBuffer receives its length.
    virtual SECURITY_STATUS InitializeSecurityContextA(CredHandle *credential, CtxtHandle *context,
                                                       const char *targetName, ULONG contextReq, ULONG reserved1,
                                                       ULONG targetDataRep, SecBufferDesc *input, ULONG reserved2,
                                                       CtxtHandle *newContext, SecBufferDesc *output,
                                                       ULONG *contextAttr, TimeStamp *expiry) = 0;
    virtual SECURITY_STATUS CompleteAuthToken(CtxtHandle *context, SecBufferDesc *token) = 0;
    virtual SECURITY_STATUS DeleteSecurityContext(CtxtHandle *context) = 0;
    virtual SECURITY_STATUS FreeContextBuffer(void *buffer) = 0;

    // What the package said about the last failure on this thread (empty when nothing): the status
    // codes alone do not tell a missing ticket from an unreachable KDC.
    virtual std::string lastStatusText() = 0;
};

// This system's table, for the life of the process.
SecurityFunctionTableA *initSecurityInterface();

// A table over the GSSAPI library of the given file name (tests: a library that does not exist
// gives the table of a system without one).
std::unique_ptr<SecurityFunctionTableA> newGssapiSecurityInterface(const char *libraryName);

} // namespace platform
