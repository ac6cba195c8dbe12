// The log's last-JSON-data operations, carried out on the document layer's JSON objects. The core
// cannot depend on this layer, so the program's start-up installs them (svStartup).
#pragma once

#include "sdk/core/log.h"

namespace sarvik {

const LastJsonOps &jsonObjectLastJsonOps();

} // namespace sarvik
