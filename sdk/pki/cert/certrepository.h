// CertRepository: the in-memory half of a certificate collection. Certificates are held through
// holders keyed by "SERIAL:issuer" (the hash key: upper-case serial hex, then the hex of the issuer
// Name's DER, so that certificates are kept apart by their issuer's encoding) and by
// "SubjectKeyId:" + its Base64 subject key identifier; further maps find them by plain subject DN,
// by e-mail address (as given and lower-cased) and by the serial and issuer text callers name them by
// (upper-case serial hex, then the issuer's CN or, without one, its plain DN; a self-issued
// certificate uses its subject's), the first certificate added under that text, and by the key of
// their subject Name (x509NameKey), all that share it. Lookups by serial tolerate a leading "00" on
// either side.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"

namespace sarvik {

class Certificate;
class LogBase;
class StringBuffer;
class XString;
class _svHashMap;

class CertRepository : public SarvikCritSec {
public:
    CertRepository();
    ~CertRepository() override;
    CertRepository(const CertRepository &) = delete;
    CertRepository &operator=(const CertRepository &) = delete;

    bool crpEnsureHashMaps(LogBase &log);
    // Adds the certificate (a reference is kept). A certificate with the hash key of a stored one
    // but another public key replaces it; one with the same key gives the stored one its private key.
    bool addCertificate_3(Certificate *cert, LogBase &log);
    // The same for certificates that came from outside (those a received message carries): a stored
    // certificate is never replaced, neither under its hash key nor under its subject key
    // identifier; a clash with another public key keeps the stored one and logs a warning.
    bool addCertificateKeepStored(Certificate *cert, LogBase &log);
    bool constructSerialIssuerHashKey(Certificate &cert, StringBuffer &key, LogBase &log);
    // The lookups return certificates owned by the repository (no new reference); null when absent.
    Certificate *findCertB(const char *serialHex, const char *issuerCn, const char *issuerDn, LogBase &log);
    Certificate *crpFindBySubjectKeyId(const char *keyIdBase64, LogBase &log);
    // Lower-cases the address in place.
    Certificate *crpFindByEmailAddr(XString &address, LogBase &log);
    Certificate *crpFindBySubjectDN(const char *plainDn, LogBase &log);
    // The issuer of a certificate: a certificate whose subject matches its issuer Name as RFC 5280
    // compares Names (x509NamesMatch); of several, the first whose key verifies the certificate.
    Certificate *certReposFindIssuer(Certificate &cert, LogBase &log);
    Certificate *crpGetNthCert(int index, LogBase &log);
    int crpNumCerts();
    Certificate *crpFindFirstHavingPrivateKey(LogBase &log);
    bool mergeFrom(CertRepository &other, LogBase &log);

private:
    bool addCert(Certificate *cert, bool replaceStored, LogBase &log);
    Certificate *crpFindByHashKey(const char *key, LogBase &log);
    Certificate *crpFindByTextKey(const char *key, LogBase &log);
    bool constructSerialIssuerTextKey(Certificate &cert, XString &plainSubjectDn, StringBuffer &key, LogBase &log);
    bool crpReplaceCert(const char *key, Certificate *cert, LogBase &log);
    bool insertHolder(const StringBuffer &key, Certificate *cert, LogBase &log);
    bool indexNames(Certificate &cert, const XString &plainSubjectDn, const StringBuffer &hashKey, bool replaceStored,
                    bool firstAdd, LogBase &log);

    uint32_t m_validity;
    ExtPtrArraySb m_keys;
    _svHashMap *m_bySubjectDn;
    _svHashMap *m_byTextKey;
    _svHashMap *m_byEmail;
    _svHashMap *m_holders;
    // The hash keys of the certificates whose subject Name has that key, in the order they came.
    std::unordered_map<std::string, std::vector<std::string>> m_bySubjectName;
};

} // namespace sarvik
