// Room for the text of a whole document: the output grows by doubling rather than by the
// buffer's bounded step, so writing tens of megabytes does not copy the text over and over.
#pragma once

#include <cstdint>

#include "sdk/core/stringbuffer.h"

namespace sarvik {

inline bool reserveDocOutput(StringBuffer &out, uint32_t atLeast) {
    uint64_t size = out.getSize();
    if (out.heapSize() > size + atLeast) return true;
    uint64_t room = (size > atLeast ? size : atLeast) + atLeast;
    return room < 0xFFFFFFFFu - size && out.ensureRoom(static_cast<size_t>(room));
}

} // namespace sarvik
