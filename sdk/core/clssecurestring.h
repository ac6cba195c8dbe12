// ClsSecureString: a secret text as a public object, kept encrypted in memory under a key of
// its own.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/securedata.h"

namespace sarvik {

class ClsSecureString : public ClsBase {
public:
    static ClsSecureString *createNewObject(); // null when memory is exhausted
    ~ClsSecureString() override = default;     // the secret and the key are wiped with their buffers

    // Replaces the secret with the UTF-8 text (null: empty).
    bool setStringValue(const char *utf8, LogBase &log);
    // out (marked secure) receives the text; an empty secret gives an empty text and true.
    bool getStringValue(XString &out, LogBase &log);

private:
    ClsSecureString();

    DataBuffer m_key;
    svSecureString m_secret;
};

} // namespace sarvik
