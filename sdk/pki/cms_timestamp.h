// RFC 3161 time-stamp tokens for CAdES-T signatures.
#pragma once

namespace sarvik {

class ClsJsonObject;
class DataBuffer;
class _clsCades;
class LogBase;

[[nodiscard]] bool getTimestampToken(ClsJsonObject &signingAttrs, const DataBuffer &toStamp, _clsCades &cades,
                                     DataBuffer &token, LogBase &log);

} // namespace sarvik
