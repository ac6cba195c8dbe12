// The certificates of PEM containers: each certificate item of a ClsPem is a holder of a
// Certificate, parsed on first use. The program's start-up installs the source (svStartup).
#pragma once

#include "sdk/pubkey/pemcert.h"
#include "sdk/pubkey/safebag.h"

namespace sarvik {

class Certificate;
class CertificateHolder;

class CertPemItem : public PemCertificate {
public:
    // Takes over the holder.
    explicit CertPemItem(CertificateHolder *holder) : m_holder(holder) {}
    ~CertPemItem() override;
    CertPemItem(const CertPemItem &) = delete;
    CertPemItem &operator=(const CertPemItem &) = delete;

    // The certificate (no new reference); null when the item does not parse.
    Certificate *certificate(LogBase &log);

    bool isValidCert(LogBase &log) override;
    bool getKeyMatchText(StringBuffer &out, LogBase &log) override;
    bool getSubjectDN(XString &out, LogBase &log) override;
    bool getIssuerDN(XString &out, LogBase &log) override;
    bool isSelfIssued(LogBase &log) override;
    bool getPem(StringBuffer &out, LogBase &log) override;
    SafeBagAttributes &bagAttributes() override;
    bool setPrivateKey(const _svPublicKey &key, LogBase &log) override;
    // A new ClsCert holding the certificate (which keeps the private key it was given).
    ClsBase *createClsCert(LogBase &log) override;

private:
    CertificateHolder *m_holder;
    SafeBagAttributes m_unparsedAttributes; // an item that does not parse keeps its attributes here
};

// The source that makes certificate items, for installPemCertificateSource.
PemCertificateSource *certificatePemSource();

} // namespace sarvik
