// ClsNtlm: the client side of NTLM authentication (MS-NLMP): the NEGOTIATE message (TYPE1) and,
// from the server's CHALLENGE message (TYPE2), the AUTHENTICATE message (TYPE3) with NTLMv1 or
// NTLMv2 responses, each as Base64 text. It holds no connection: the proxy, SMTP, POP3 and HTTP
// logins carry the text in their own protocol. NtlmResponses holds the one-way functions and the
// challenge responses behind the TYPE3.
#pragma once

#include <cstdint>

#include "sdk/codecs/encodedispatch.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/securedata.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class LogBase;

class ClsNtlm : public ClsBase, public _clsEncode {
public:
    // Negotiate flags the messages use.
    static constexpr uint32_t kFlagUnicode = 0x1;
    static constexpr uint32_t kFlagNtOnly = 0x400; // the server wants the NT response in the LM slot too
    static constexpr uint32_t kFlagOemDomainSupplied = 0x1000;
    static constexpr uint32_t kFlagOemWorkstationSupplied = 0x2000;
    static constexpr uint32_t kFlagExtendedSessionSecurity = 0x80000;
    // UNICODE, OEM, REQUEST_TARGET, NTLM, ALWAYS_SIGN, EXTENDED_SESSIONSECURITY.
    static constexpr uint32_t kDefaultFlags = 0x00088207;

    static ClsNtlm *createNewObject(); // null when memory is exhausted
    ~ClsNtlm() override;

    void put_UserName(XString &name);
    void put_Domain(XString &domain);
    void put_Workstation(XString &name);
    // Marks the text secret and keeps it encrypted in memory.
    void put_Password(XString &password);
    // 2 means NTLMv2 responses; every other value means NTLMv1.
    void put_NtlmVersion(int version);

    [[nodiscard]] bool genType1(XString &outBase64, LogBase &log);
    [[nodiscard]] bool genType3(XString &type2Base64, XString &outBase64, LogBase &log);

    void dispose() override;

    // The process-wide NTLM version that every login gives its object (the object's own default is
    // 1): NTLMv2 throughout.
    static int defaultNtlmVersion() { return 2; }

    // Tests fix the client challenge and the NTLMv2 time stamp (a FILETIME), which otherwise come
    // from the random generator and the clock.
    void setFixedInputsForTests(const uint8_t clientChallenge[8], uint64_t fileTime);

private:
    ClsNtlm();

    // The client challenge and the FILETIME (8 bytes, little-endian) of one TYPE3.
    bool clientInputs(uint8_t challenge[8], uint8_t fileTime[8], LogBase &log);
    // A TYPE3 text field: UTF-16LE under the Unicode flag, else the OEM code page.
    bool fieldBytes(XString &text, bool unicode, DataBuffer &out);

    XString m_domain;
    XString m_workstation;
    XString m_userName;
    DataBuffer m_passwordKey;
    svSecureString m_password;
    int m_ntlmVersion;
    int m_oemCodePage;
    uint32_t m_flags;
    bool m_fixedInputs;
    uint8_t m_fixedChallenge[8];
    uint64_t m_fixedFileTime;
};

// The NTLM one-way functions and challenge responses (MS-NLMP 3.3.1 and 3.3.2). Every hash and key
// lands in a buffer marked secure; outputs are replaced, not appended to.
class NtlmResponses {
public:
    // Text in a single-byte code page (ANSI or OEM), '?' for each character the page lacks.
    [[nodiscard]] static bool codePageText(XString &text, int codePage, DataBuffer &out);
    // NTOWFv1, the NT hash: MD4 of the UTF-16LE password.
    [[nodiscard]] static bool ntHash(XString &password, DataBuffer &out);
    // LMOWFv1, the LM hash: the upper-cased password in the OEM code page, cut or zero-padded to
    // 14 bytes; each 7-byte half keys DES over "KGS!@#$%".
    [[nodiscard]] static bool lmHash(XString &password, int oemCodePage, DataBuffer &out);
    // DESL: the 16-byte key zero-padded to 21 bytes, each third a DES key over the same 8 bytes.
    [[nodiscard]] static bool desl(const uint8_t key[16], const uint8_t data[8], DataBuffer &out);
    // NTOWFv2: HMAC-MD5 keyed with the NT hash over UTF-16LE(upper-cased user, then the domain).
    [[nodiscard]] static bool ntowfV2(const DataBuffer &ntHash, XString &user, XString &domain, DataBuffer &out,
                                      LogBase &log);

    // NTLMv1 responses as the server's flags ask: extended session security, the NT-only flag
    // (0x400) or the plain LM and NT responses.
    [[nodiscard]] static bool computeNtlmV1Response(XString &password, int oemCodePage, uint32_t serverFlags,
                                                    const uint8_t serverChallenge[8], const uint8_t clientChallenge[8],
                                                    DataBuffer &lmResponse, DataBuffer &ntResponse, LogBase &log);
    // NTLMv2: the LMv2 response and NTProofStr followed by the blob (time stamp, client challenge,
    // the server's target information as received).
    [[nodiscard]] static bool computeNtlmV2Response(XString &password, XString &user, XString &domain,
                                                    const uint8_t serverChallenge[8], const uint8_t clientChallenge[8],
                                                    const uint8_t fileTime[8], const DataBuffer &targetInfo,
                                                    DataBuffer &lmResponse, DataBuffer &ntResponse, LogBase &log);
};

} // namespace sarvik
