/*
 * Makes settings objects on the heap with the non-throwing form of new.
 */
#include "sdk/core/clsglobal.h"

#include <new>

namespace sarvik {

ClsGlobal *ClsGlobal::createNewObject() {
    return new (std::nothrow) ClsGlobal();
}

} // namespace sarvik
