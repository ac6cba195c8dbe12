// ClsPrivateKey: one private key carried between the certificate objects, the PEM container and the
// RSA object.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

class DataBuffer;
class XString;

class ClsPrivateKey : public ClsBase {
public:
    static ClsPrivateKey *createNewObject();
    ClsPrivateKey();
    ~ClsPrivateKey() override;

    // Marks der for wiping and loads it (any DER key form).
    bool loadAnyDer(DataBuffer &der, LogBase &log);
    bool copyKeyTo(_svPublicKey &out, LogBase &log);
    // The key's private XML form into out, which is wiped first and marked secure.
    bool getKeyXml(XString &out, LogBase &log);

private:
    _svPublicKey m_key;
};

} // namespace sarvik
