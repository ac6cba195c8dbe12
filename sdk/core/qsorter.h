// The SDK's one general sort: a three-way quicksort that asks a comparison object, with a
// caller-chosen mode passed unchanged to every comparison.
#pragma once

#include <cstddef>

namespace sarvik {

class SarvikQSorter {
public:
    virtual ~SarvikQSorter() = default;
    // a and b point at two elements of the array being sorted. The default orders arrays of
    // StringBuffer pointers by their text: mode 1 ascending, mode 2 descending.
    virtual int compare(int mode, const void *a, const void *b);
};

void sortElements(void *base, size_t count, size_t elementSize, int mode, SarvikQSorter *sorter);

} // namespace sarvik
