/*
 * Refuses each token request by logging one error and returning false, leaving the token buffer
 * untouched.
 */
#include "sdk/pki/cms_timestamp.h"

#include "sdk/core/log.h"

namespace sarvik {

bool getTimestampToken(ClsJsonObject &, const DataBuffer &, _clsCades &, DataBuffer &, LogBase &log) {
    log.logError("Time stamps are not available.");
    return false;
}

} // namespace sarvik
