// ClsBinData: a block of bytes as a public object; the target of downloads and mailbox reads and
// the source of raw MIME sends. Its text form is the bytes in Base64.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

class ClsBinData : public ClsBase {
public:
    static ClsBinData *createNewObject(); // null when memory is exhausted
    ~ClsBinData() override = default;

    // out is emptied and receives a copy of the bytes.
    bool GetBinary(DataBuffer &out);
    // The bytes in Base64 (out replaced).
    bool getEncodedText(XString &out);
    bool getAsString(XString &out) override { return getEncodedText(out); }

    // The bytes themselves, for the classes that fill or send them; the caller holds the lock.
    DataBuffer &bytes() { return m_data; }

private:
    ClsBinData() = default;

    DataBuffer m_data;
};

} // namespace sarvik
