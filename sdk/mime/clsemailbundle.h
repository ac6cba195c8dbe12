// ClsEmailBundle: the public object that carries several e-mails at once (the messages of one POP3
// fetch, say), each in a container that may hold unparsed MIME text; its XML form, and sorting by
// subject, date, sender or first recipient.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/qsorter.h"
#include "sdk/pki/cert/systemcerts.h"

namespace sarvik {

class ClsEmail;
class StringBuffer;
class XString;

class ClsEmailBundle : public ClsBase, public SystemCertsHolder, public SarvikQSorter {
public:
    static constexpr int kClassId = 9;

    // The sort modes: the key and its direction. Any other mode sorts by first To, descending.
    enum SortMode : int {
        kSubjectAscending = '<',
        kSubjectDescending = '@',
        kDateAscending = '=',
        kDateDescending = 'A',
        kFromAscending = '>',
        kFromDescending = 'B',
        kToAscending = '?'
    };

    ~ClsEmailBundle() override;
    static ClsEmailBundle *createNewObject();

    // Takes over the caller's reference to the e-mail.
    bool appendEmail(ClsEmail *email, LogBase &log);
    // MIME text to be parsed when first asked for: the text is taken over (the caller's buffer is
    // left empty), and so are the StringPairs (display name, address) of bccPairs when given.
    bool appendMimeText(StringBuffer &mime, ExtPtrArray *bccPairs, LogBase &log);
    // A new reference for the caller; null, with "No email container at index.", out of range.
    ClsEmail *getEmailReference(int index, LogBase &log);
    int get_MessageCount();
    bool getBundleXml(StringBuffer &out, LogBase &log);
    void sortBundle(int mode);
    void clear();

    bool getAsString(XString &out) override;
    void dispose() override;
    int compare(int mode, const void *a, const void *b) override;

private:
    ClsEmailBundle();

    ExtPtrArray m_containers; // _clsEmailContainer, in insertion order
};

} // namespace sarvik
