// ClsGlobal: the process-wide settings object. It has nothing of its own beyond ClsBase: its
// UncommonOptions switch the process-wide keywords (locking, verbose progress).
#pragma once

#include "sdk/core/clsbase.h"

namespace sarvik {

class ClsGlobal : public ClsBase {
public:
    static ClsGlobal *createNewObject(); // null when memory is exhausted
    ~ClsGlobal() override = default;

private:
    ClsGlobal() = default;
};

} // namespace sarvik
