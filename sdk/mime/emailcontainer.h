// One e-mail of a bundle: a parsed e-mail, or MIME text parsed only when it is first asked for
// (with the Bcc recipients that MIME text cannot carry), and the e-mail made from the text's header
// alone that sorting reads, so a bundle of downloaded messages sorts without parsing their bodies.
#pragma once

#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class ClsEmail;
class LogBase;
class StringBuffer;
class SystemCerts;

class _clsEmailContainer : public SarvikObject {
public:
    ~_clsEmailContainer() override;
    _clsEmailContainer(const _clsEmailContainer &) = delete;
    _clsEmailContainer &operator=(const _clsEmailContainer &) = delete;

    static _clsEmailContainer *createNewObject();

    void clear();
    // Takes over the caller's reference; nothing when it is the e-mail already held.
    void setEmail(ClsEmail *email);
    // Takes the text over (the caller's buffer is left empty) and the StringPairs of bccPairs
    // (name, address), when given; false when memory runs out.
    [[nodiscard]] bool setMimeText(StringBuffer &mime, ExtPtrArray *bccPairs);
    void applyBccPairs(ClsEmail *email) const;

    // The e-mail with one reference for the caller, parsed from the text on first use (with
    // takeText the text then goes); null only when memory runs out.
    ClsEmail *getFromEmailContainer(SystemCerts *certs, bool takeText, LogBase &log);
    // The e-mail when it is parsed, else one made from the text's header only; one reference for
    // the caller.
    ClsEmail *getHeaderEmail(bool takeText, LogBase &log);

private:
    _clsEmailContainer();
    ClsEmail *parseText(SystemCerts *certs, bool takeText, LogBase &log);
    ClsEmail *holdNewEmpty();
    void dropInvalidEmail();

    StringBuffer *m_mimeText;
    ClsEmail *m_email;
    ClsEmail *m_headerEmail;
    ExtPtrArray m_bccPairs; // StringPair: display name, address
};

} // namespace sarvik
