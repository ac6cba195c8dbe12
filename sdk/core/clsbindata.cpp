/*
 * Hands out a stored block of bytes, either as a raw copy or as Base64 text. Both readers replace
 * what the output held before, and neither changes the stored bytes.
 */
#include "sdk/core/clsbindata.h"

#include <new>

#include "sdk/codecs/encodedispatch.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/lightmethod.h"

namespace sarvik {

ClsBinData *ClsBinData::createNewObject() {
    return new (std::nothrow) ClsBinData();
}

bool ClsBinData::GetBinary(DataBuffer &out) {
    out.clear();
    LightMethod method(this, "GetBinary");
    return out.appendDb(m_data);
}

bool ClsBinData::getEncodedText(XString &out) {
    CritSecExitor lock(this);
    _clsEncode encoder;
    // The id fixes the encoder to Base64 before the call, and messages go to a null log.
    encoder.setEncodingId(kEncBase64);
    LogNull quiet;
    return encoder.encodeBinary(m_data, out, false, quiet);
}

} // namespace sarvik
