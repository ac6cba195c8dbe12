// The smart-card minidriver interface as the signing code calls it: the card data a card module
// fills when a card context is acquired, the records it exchanges, and its return codes. No card
// module loads on Linux, so this is our own declaration of what the code expects, limited to the
// entries it uses; tests supply a module of their own through it.
#pragma once

#include <cstddef>

#include "platform/wincrypt/wincrypt.h"

namespace platform {

using PIN_ID = DWORD;

constexpr DWORD SCARD_W_SECURITY_VIOLATION = 0x8010006A;
constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
// Returned by CardSignData when the padding callback failed.
constexpr DWORD SCARD_PAD_CALLBACK_FAILED = 13;

// The PIN ids of the interface: 1 user, 2 administrator, 3 to 7 further PINs.
constexpr PIN_ID ROLE_USER = 1;
constexpr PIN_ID ROLE_ADMIN = 2;

// Key specs of CARD_SIGNING_INFO.
constexpr DWORD AT_ECDSA_P256 = 3;
constexpr DWORD AT_ECDSA_P384 = 4;
constexpr DWORD AT_ECDSA_P521 = 5;
constexpr DWORD AT_ECDHE_P256 = 6;
constexpr DWORD AT_ECDHE_P384 = 7;
constexpr DWORD AT_ECDHE_P521 = 8;

constexpr DWORD CARD_PADDING_NONE = 1;
constexpr DWORD CARD_PADDING_PKCS1 = 2;
constexpr DWORD CARD_PADDING_PSS = 4;

// Container public keys: PUBLICKEYBLOB with these algorithms, or a BCRYPT_ECCKEY_BLOB.
constexpr BYTE PUBLICKEYBLOB = 0x06;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr DWORD RSAPUBKEY_MAGIC = 0x31415352; // "RSA1"

struct CONTAINER_INFO {
    DWORD dwVersion;
    DWORD dwReserved;
    DWORD cbSigPublicKey;
    PBYTE pbSigPublicKey; // allocated by the module, released with the free callback
    DWORD cbKeyExPublicKey;
    PBYTE pbKeyExPublicKey;
};

struct CARD_SIGNING_INFO {
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwKeySpec;
    DWORD dwSigningFlags;
    ALG_ID aiHashAlg; // 0: the data is signed as given
    PBYTE pbData;
    DWORD cbData;
    PBYTE pbSignedData; // out: little-endian, allocated by the module
    DWORD cbSignedData;
    DWORD dwPaddingType;
};

struct CARD_DATA;
using PFN_CSP_ALLOC = void *(*)(size_t bytes);
using PFN_CSP_FREE = void (*)(void *block);
using PFN_CARD_GET_CONTAINER_INFO = DWORD (*)(CARD_DATA *card, BYTE containerIndex, DWORD flags, CONTAINER_INFO *info);
using PFN_CARD_AUTHENTICATE_PIN = DWORD (*)(CARD_DATA *card, LPCWSTR userId, PBYTE pin, DWORD pinLength,
                                            DWORD *attemptsRemaining);
using PFN_CARD_AUTHENTICATE_EX = DWORD (*)(CARD_DATA *card, PIN_ID pinId, DWORD flags, PBYTE pin, DWORD pinLength,
                                           PBYTE *sessionPin, DWORD *sessionPinLength, DWORD *attemptsRemaining);
using PFN_CARD_SIGN_DATA = DWORD (*)(CARD_DATA *card, CARD_SIGNING_INFO *info);

// What acquiring a card context leaves behind: the module's entries (any may be null) and the
// allocation callbacks it uses for what it returns.
struct CARD_DATA {
    DWORD dwVersion;
    PFN_CSP_ALLOC pfnCspAlloc;
    PFN_CSP_FREE pfnCspFree;
    void *pvVendorSpecific; // the module's own state
    PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
    PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
    PFN_CARD_SIGN_DATA pfnCardSignData;
    PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
};

} // namespace platform
