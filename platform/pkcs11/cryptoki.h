// The PKCS#11 (Cryptoki 2.40) C interface that token modules export, declared here from the OASIS
// standard so that nothing needs a vendor's headers to build: the module is loaded at run time and
// these are the types, constants and function table of its calls. On Unix the structures take the
// platform's natural alignment, and CK_ULONG is the C unsigned long (64 bits here).
#pragma once

#include <cstddef>

namespace platform {

using CK_BYTE = unsigned char;
using CK_BBOOL = CK_BYTE;
using CK_UTF8CHAR = CK_BYTE;
using CK_ULONG = unsigned long;
using CK_RV = CK_ULONG;
using CK_FLAGS = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_KEY_TYPE = CK_ULONG;
using CK_CERTIFICATE_TYPE = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;
using CK_RSA_PKCS_MGF_TYPE = CK_ULONG;

// Two separate numbers, not a decimal fraction: version 2.40 is major 2, minor 40, and is newer
// than 2.5.
struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
};

// Filled in by the module, so field order, widths and padding must match its view. With 64-bit
// CK_ULONG the two leading parts end at byte 34 and flags starts at 40 after padding; a packed
// layout would misread everything from there on.
struct CK_INFO {
    CK_VERSION cryptokiVersion;
    // Fixed-width text padded with blanks and without a terminating zero. Reading must stop at the
    // array size, and trailing blanks need trimming; the same holds for the other text arrays in
    // these structures.
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
};

// Describes the reader, which exists with or without a token in it; CKF_TOKEN_PRESENT in flags
// tells which.
struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
};

// Describes the token in a slot. The four leading arrays take 32 + 32 + 16 + 16 = 96 bytes, so
// flags follows without padding.
struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    // Text like the arrays above despite the CK_BYTE type, blank-padded, not a binary number.
    CK_BYTE serialNumber[16];
    CK_FLAGS flags;
    // The session and memory figures may be CK_UNAVAILABLE_INFORMATION, and a maximum session
    // count of 0 means no practical limit, so neither value may be taken as an ordinary count.
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    // The maximum comes before the minimum; swapping the two would compile and silently exchange
    // the limits.
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    // Fourteen digits, YYYYMMDDhhmmss, and two reserved characters, without a terminating zero;
    // meaningful only for a token that has a clock.
    CK_BYTE utcTime[16];
};

struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_ULONG state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
};

// One entry of a template, used both to search or create and to read. When reading, a null pValue
// makes the module store the needed size in ulValueLen; the caller then supplies a buffer and
// calls again. A value of 1200 bytes thus takes one call to learn 1200 and one to fetch it.
struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    void *pValue;
    // Length in bytes of what pValue points to: 8 for a CK_ULONG such as CKA_CLASS, 1 for a
    // CK_BBOOL such as CKA_SIGN. After a read it is CK_UNAVAILABLE_INFORMATION if the attribute
    // could not be given, so test it before allocating.
    CK_ULONG ulValueLen;
};

// An algorithm with its parameter block. CKM_RSA_PKCS takes none (null and 0), while
// CKM_RSA_PKCS_PSS needs a CK_RSA_PKCS_PSS_PARAMS, 3 * 8 = 24 bytes here.
struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    void *pParameter;
    CK_ULONG ulParameterLen;
};

// The unit of the key sizes depends on the mechanism: bits for RSA, bytes for some others.
struct CK_MECHANISM_INFO {
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
};

// The hash here must be the one that produced the digest being signed. For SHA-256 the usual set
// is CKM_SHA256, CKG_MGF1_SHA256 and sLen 32.
struct CK_RSA_PKCS_PSS_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    // Salt length in bytes, not bits.
    CK_ULONG sLen;
};

using CK_CREATEMUTEX = CK_RV (*)(void **mutex);
using CK_DESTROYMUTEX = CK_RV (*)(void *mutex);
using CK_LOCKMUTEX = CK_RV (*)(void *mutex);
using CK_UNLOCKMUTEX = CK_RV (*)(void *mutex);

// The argument behind the void pointer of C_Initialize. The four callbacks are either all set or
// all null; all null with CKF_OS_LOCKING_OK lets the module use the system's own locks. Passing no
// structure at all promises that calls will not come from several threads at once.
struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    // Must be null.
    void *pReserved;
};

using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE, CK_NOTIFICATION, void *);

// Declared ahead because CK_C_GetFunctionList names it, while the structure itself needs that type
// as a member.
struct CK_FUNCTION_LIST;

// The entry points in the order of the standard's function list.
extern "C" {
using CK_C_Initialize = CK_RV (*)(void *);
using CK_C_Finalize = CK_RV (*)(void *);
using CK_C_GetInfo = CK_RV (*)(CK_INFO *);
using CK_C_GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST **);
using CK_C_GetSlotList = CK_RV (*)(CK_BBOOL, CK_SLOT_ID *, CK_ULONG *);
using CK_C_GetSlotInfo = CK_RV (*)(CK_SLOT_ID, CK_SLOT_INFO *);
using CK_C_GetTokenInfo = CK_RV (*)(CK_SLOT_ID, CK_TOKEN_INFO *);
using CK_C_GetMechanismList = CK_RV (*)(CK_SLOT_ID, CK_MECHANISM_TYPE *, CK_ULONG *);
using CK_C_GetMechanismInfo = CK_RV (*)(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO *);
using CK_C_InitToken = CK_RV (*)(CK_SLOT_ID, CK_UTF8CHAR *, CK_ULONG, CK_UTF8CHAR *);
using CK_C_InitPIN = CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR *, CK_ULONG);
using CK_C_SetPIN = CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR *, CK_ULONG, CK_UTF8CHAR *, CK_ULONG);
using CK_C_OpenSession = CK_RV (*)(CK_SLOT_ID, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE *);
using CK_C_CloseSession = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_CloseAllSessions = CK_RV (*)(CK_SLOT_ID);
using CK_C_GetSessionInfo = CK_RV (*)(CK_SESSION_HANDLE, CK_SESSION_INFO *);
using CK_C_GetOperationState = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG *);
using CK_C_SetOperationState = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE);
using CK_C_Login = CK_RV (*)(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR *, CK_ULONG);
using CK_C_Logout = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_CreateObject = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *);
using CK_C_CopyObject = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *);
using CK_C_DestroyObject = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
using CK_C_GetObjectSize = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG *);
using CK_C_GetAttributeValue = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE *, CK_ULONG);
using CK_C_SetAttributeValue = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE *, CK_ULONG);
using CK_C_FindObjectsInit = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE *, CK_ULONG);
using CK_C_FindObjects = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE *, CK_ULONG, CK_ULONG *);
using CK_C_FindObjectsFinal = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_CryptInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE);
using CK_C_OneShot = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG, CK_BYTE *, CK_ULONG *);
using CK_C_Update = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG);
using CK_C_UpdateOut = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG, CK_BYTE *, CK_ULONG *);
using CK_C_Final = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG *);
using CK_C_DigestInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM *);
using CK_C_DigestKey = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
using CK_C_SignUpdate = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG);
using CK_C_SignFinal = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG *);
using CK_C_Verify = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG, CK_BYTE *, CK_ULONG);
using CK_C_VerifyFinal = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG);
using CK_C_GenerateKey = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM *, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *);
using CK_C_GenerateKeyPair = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM *, CK_ATTRIBUTE *, CK_ULONG, CK_ATTRIBUTE *,
                                       CK_ULONG, CK_OBJECT_HANDLE *, CK_OBJECT_HANDLE *);
using CK_C_WrapKey = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE *,
                               CK_ULONG *);
using CK_C_UnwrapKey = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE, CK_BYTE *, CK_ULONG,
                                 CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *);
using CK_C_DeriveKey = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE, CK_ATTRIBUTE *, CK_ULONG,
                                 CK_OBJECT_HANDLE *);
using CK_C_SeedRandom = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG);
using CK_C_SessionOnly = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_WaitForSlotEvent = CK_RV (*)(CK_FLAGS, CK_SLOT_ID *, void *);
}

// A binary table filled in by the module: each call goes through a position, not a name. After the
// 2-byte version and padding, C_Initialize sits at byte 8 and C_Finalize at 16 with 8-byte
// pointers. Removing or moving an entry, even an uncalled one, would redirect every later call.
// The table belongs to the module and must not be used after unloading it.
struct CK_FUNCTION_LIST {
    CK_VERSION version;
    CK_C_Initialize C_Initialize;
    CK_C_Finalize C_Finalize;
    CK_C_GetInfo C_GetInfo;
    // Also exported as a symbol, which is how the table is first obtained; it may be called before
    // C_Initialize.
    CK_C_GetFunctionList C_GetFunctionList;
    // Called twice: a null list returns the count, the second call fills the array. A reader
    // plugged in between can make the second call fail with CKR_BUFFER_TOO_SMALL.
    CK_C_GetSlotList C_GetSlotList;
    CK_C_GetSlotInfo C_GetSlotInfo;
    CK_C_GetTokenInfo C_GetTokenInfo;
    CK_C_GetMechanismList C_GetMechanismList;
    CK_C_GetMechanismInfo C_GetMechanismInfo;
    CK_C_InitToken C_InitToken;
    CK_C_InitPIN C_InitPIN;
    CK_C_SetPIN C_SetPIN;
    // CKF_SERIAL_SESSION must always be among the flags; a read-write session passes 0x4 | 0x2 =
    // 0x6.
    CK_C_OpenSession C_OpenSession;
    CK_C_CloseSession C_CloseSession;
    CK_C_CloseAllSessions C_CloseAllSessions;
    CK_C_GetSessionInfo C_GetSessionInfo;
    CK_C_GetOperationState C_GetOperationState;
    CK_C_SetOperationState C_SetOperationState;
    // Login state is shared by all of the application's sessions with the token, so a fresh
    // session may already be logged in and get CKR_USER_ALREADY_LOGGED_IN.
    CK_C_Login C_Login;
    CK_C_Logout C_Logout;
    CK_C_CreateObject C_CreateObject;
    CK_C_CopyObject C_CopyObject;
    CK_C_DestroyObject C_DestroyObject;
    CK_C_GetObjectSize C_GetObjectSize;
    CK_C_GetAttributeValue C_GetAttributeValue;
    CK_C_SetAttributeValue C_SetAttributeValue;
    // A search runs as init, repeated C_FindObjects until it returns 0 handles, then final. A
    // session holds one search at a time, so final is also needed when stopping early.
    CK_C_FindObjectsInit C_FindObjectsInit;
    CK_C_FindObjects C_FindObjects;
    CK_C_FindObjectsFinal C_FindObjectsFinal;
    // Encrypt, decrypt, sign and verify share these pointer types, so the compiler would not
    // notice two entries of the same type being swapped.
    CK_C_CryptInit C_EncryptInit;
    CK_C_OneShot C_Encrypt;
    CK_C_UpdateOut C_EncryptUpdate;
    CK_C_Final C_EncryptFinal;
    CK_C_CryptInit C_DecryptInit;
    CK_C_OneShot C_Decrypt;
    CK_C_UpdateOut C_DecryptUpdate;
    CK_C_Final C_DecryptFinal;
    CK_C_DigestInit C_DigestInit;
    CK_C_OneShot C_Digest;
    CK_C_Update C_DigestUpdate;
    CK_C_DigestKey C_DigestKey;
    CK_C_Final C_DigestFinal;
    CK_C_CryptInit C_SignInit;
    // A null output buffer only asks for the signature length and leaves the operation active; the
    // call that delivers the signature ends it.
    CK_C_OneShot C_Sign;
    CK_C_SignUpdate C_SignUpdate;
    CK_C_SignFinal C_SignFinal;
    CK_C_CryptInit C_SignRecoverInit;
    CK_C_OneShot C_SignRecover;
    CK_C_CryptInit C_VerifyInit;
    // The signature is input here, so its length is passed by value, unlike in C_Sign.
    CK_C_Verify C_Verify;
    CK_C_Update C_VerifyUpdate;
    CK_C_VerifyFinal C_VerifyFinal;
    CK_C_CryptInit C_VerifyRecoverInit;
    CK_C_OneShot C_VerifyRecover;
    CK_C_UpdateOut C_DigestEncryptUpdate;
    CK_C_UpdateOut C_DecryptDigestUpdate;
    CK_C_UpdateOut C_SignEncryptUpdate;
    CK_C_UpdateOut C_DecryptVerifyUpdate;
    CK_C_GenerateKey C_GenerateKey;
    CK_C_GenerateKeyPair C_GenerateKeyPair;
    CK_C_WrapKey C_WrapKey;
    CK_C_UnwrapKey C_UnwrapKey;
    CK_C_DeriveKey C_DeriveKey;
    CK_C_SeedRandom C_SeedRandom;
    // Has the parameters of C_SeedRandom, but here the module writes to the buffer.
    CK_C_SeedRandom C_GenerateRandom;
    CK_C_SessionOnly C_GetFunctionStatus;
    CK_C_SessionOnly C_CancelFunction;
    CK_C_WaitForSlotEvent C_WaitForSlotEvent;
};

// ---- constants ----
constexpr CK_BBOOL CK_TRUE = 1;
constexpr CK_BBOOL CK_FALSE = 0;
// All bits set, the same as -1 converted to CK_ULONG; used as a size it would request an
// impossible amount of memory.
constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0UL;

// Return values used by name in the code (the full table of names is the SDK's).
constexpr CK_RV CKR_OK = 0x0;
constexpr CK_RV CKR_FUNCTION_FAILED = 0x6;
constexpr CK_RV CKR_DATA_LEN_RANGE = 0x21;
constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0xE0;
constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
// The required length has been stored and the operation is still active, so the call can be
// repeated with a larger buffer.
constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
// Another user of the module in the same process may have initialised it first.
constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;

// Flag values have meaning only within their own field: 0x2 is CKF_OS_LOCKING_OK for C_Initialize
// and CKF_RW_SESSION for C_OpenSession.
constexpr CK_FLAGS CKF_OS_LOCKING_OK = 0x2;
constexpr CK_FLAGS CKF_TOKEN_PRESENT = 0x1;
constexpr CK_FLAGS CKF_RW_SESSION = 0x2;
constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;

constexpr CK_USER_TYPE CKU_SO = 0;
constexpr CK_USER_TYPE CKU_USER = 1;
// Logs in again for a single operation when the key has CKA_ALWAYS_AUTHENTICATE: after C_SignInit
// and before C_Sign.
constexpr CK_USER_TYPE CKU_CONTEXT_SPECIFIC = 2;

constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 1;
constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 3;
// Zero is a real value here and for CKK_RSA, so a zeroed variable cannot stand for "unknown".
constexpr CK_CERTIFICATE_TYPE CKC_X_509 = 0;
constexpr CK_KEY_TYPE CKK_RSA = 0;
constexpr CK_KEY_TYPE CKK_DSA = 1;
constexpr CK_KEY_TYPE CKK_EC = 3;

constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x0;
constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x3;
constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x11;
constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x80;
constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x100;
// By convention a certificate and its private key carry the same ID, which lets one be found from
// the other.
constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x108;
constexpr CK_ATTRIBUTE_TYPE CKA_ALWAYS_AUTHENTICATE = 0x202;

// Adds the padding but does not hash: the caller passes the encoded DigestInfo, for SHA-256 19 +
// 32 = 51 bytes.
constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x1;
constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_PSS = 0xD;
constexpr CK_MECHANISM_TYPE CKM_DSA = 0x11;
// The hash mechanisms also serve as hashAlg in CK_RSA_PKCS_PSS_PARAMS.
constexpr CK_MECHANISM_TYPE CKM_SHA_1 = 0x220;
constexpr CK_MECHANISM_TYPE CKM_SHA256 = 0x250;
constexpr CK_MECHANISM_TYPE CKM_SHA384 = 0x260;
constexpr CK_MECHANISM_TYPE CKM_SHA512 = 0x270;
constexpr CK_MECHANISM_TYPE CKM_SHA3_256 = 0x2B0;
constexpr CK_MECHANISM_TYPE CKM_SHA3_384 = 0x2C0;
constexpr CK_MECHANISM_TYPE CKM_SHA3_512 = 0x2D0;
// Takes a finished digest and returns r and s joined at equal width, not DER: 64 bytes for a P-256
// key.
constexpr CK_MECHANISM_TYPE CKM_ECDSA = 0x1041;

constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA1 = 1;
constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA256 = 2;
constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA384 = 3;
constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA512 = 4;
// The numbers jump from 4 to 7, so the value has to be chosen by hash and not calculated from a
// neighbour.
constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA3_256 = 7;
constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA3_384 = 8;
constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA3_512 = 9;

} // namespace platform
