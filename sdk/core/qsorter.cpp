// Bentley & McIlroy, "Engineering a Sort Function" (1993): median-of-three (ninther above 40
// elements), three-way partitioning, insertion sort for small or already-ordered ranges.
#include "sdk/core/qsorter.h"

#include <cstdint>
#include <cstring>

namespace sarvik {

namespace {

// Sorts an array of fixed-size elements in place, handling them as raw bytes and ordering them
// only through the caller's comparison object. sortElements checks the arguments and fills one
// context, which sort then uses to split a range around a pivot, recursing into the smaller
// elements and looping on the larger ones. Ranges under seven elements, and those whose split
// exchanged nothing, end in insertionSort. Equal elements may lose their relative order.
struct SortCtx {
    size_t size;
    bool wordSwap; // base and size are multiples of 4
    int mode;
    SarvikQSorter *sorter;

    int cmp(const char *a, const char *b) const { return sorter->compare(mode, a, b); }

    void swap(char *a, char *b) const {
        if (a == b) return;
        if (wordSwap) {
            for (size_t i = 0; i < size; i += 4) {
                uint32_t t;
                std::memcpy(&t, a + i, 4);
                std::memmove(a + i, b + i, 4);
                std::memcpy(b + i, &t, 4);
            }
        } else {
            for (size_t i = 0; i < size; ++i) {
                char t = a[i];
                a[i] = b[i];
                b[i] = t;
            }
        }
    }

    // Exchanges n bytes starting at a and b, element by element.
    void swapRange(char *a, char *b, size_t n) const {
        for (size_t i = 0; i < n; i += size)
            swap(a + i, b + i);
    }

    // Returns a pointer to the middle value and moves nothing: for 3, 1, 2 it returns z.
    char *med3(char *x, char *y, char *z) const {
        if (cmp(x, y) < 0) return cmp(y, z) < 0 ? y : (cmp(x, z) < 0 ? z : x);
        return cmp(y, z) > 0 ? y : (cmp(x, z) < 0 ? x : z);
    }

    void insertionSort(char *a, size_t n) const {
        for (char *pm = a + size; pm < a + n * size; pm += size)
            for (char *pl = pm; pl > a && cmp(pl - size, pl) > 0; pl -= size)
                swap(pl, pl - size);
    }

    void sort(char *a, size_t n) const;
};

void SortCtx::sort(char *a, size_t n) const {
    for (;;) {
        if (n < 7) {
            insertionSort(a, n);
            return;
        }
        char *pm = a + (n / 2) * size;
        if (n > 7) {
            char *pl = a;
            char *pn = a + (n - 1) * size;
            if (n > 40) {
                // With n = 48, d spans 6 elements, so the samples are 0, 6, 12, then 18, 24, 30,
                // then 35, 41, 47.
                size_t d = (n / 8) * size;
                pl = med3(pl, pl + d, pl + 2 * d);
                pm = med3(pm - d, pm, pm + d);
                pn = med3(pn - 2 * d, pn - d, pn);
            }
            pm = med3(pl, pm, pn);
        }
        // The pivot stays at the front during the split, so a remains a fixed address to compare
        // against.
        swap(a, pm);
        // Up to pa lie elements equal to the pivot, from pa to pb smaller ones, after pc up to pd
        // larger ones, and after pd equal ones again.
        char *pa = a + size, *pb = pa;
        char *pc = a + (n - 1) * size, *pd = pc;
        bool swapped = false;
        for (;;) {
            int r;
            while (pb <= pc && (r = cmp(pb, a)) <= 0) {
                if (r == 0) {
                    swapped = true;
                    swap(pa, pb);
                    pa += size;
                }
                pb += size;
            }
            while (pb <= pc && (r = cmp(pc, a)) >= 0) {
                if (r == 0) {
                    swapped = true;
                    swap(pc, pd);
                    pd -= size;
                }
                pc -= size;
            }
            if (pb > pc) break;
            swap(pb, pc);
            swapped = true;
            pb += size;
            pc -= size;
        }
        if (!swapped) {
            insertionSort(a, n);
            return;
        }
        char *pn = a + n * size;
        // Swapping the shorter of the two blocks is enough to bring the equals to the middle: 2
        // equal and 5 smaller elements take 2 swaps.
        size_t r = static_cast<size_t>(pa - a) < static_cast<size_t>(pb - pa) ? static_cast<size_t>(pa - a)
                                                                              : static_cast<size_t>(pb - pa);
        swapRange(a, pb - r, r);
        size_t right = static_cast<size_t>(pd - pc);
        // pd is the last element before the right-hand equals, hence the extra size; without such
        // equals tail is 0.
        size_t tail = static_cast<size_t>(pn - pd) - size;
        r = right < tail ? right : tail;
        swapRange(pb, pn - r, r);
        size_t lower = static_cast<size_t>(pb - pa);
        if (lower > size) sort(a, lower / size);
        if (right > size) {
            a = pn - right; // loop on the larger-than-pivot part instead of recursing
            n = right / size;
            continue;
        }
        return;
    }
}

} // namespace

void sortElements(void *base, size_t count, size_t elementSize, int mode, SarvikQSorter *sorter) {
    // A zero element size would stop the pointers from advancing and divide by zero in sort.
    if (!base || !sorter || count < 2 || elementSize == 0) return;
    SortCtx ctx{elementSize, reinterpret_cast<uintptr_t>(base) % 4 == 0 && elementSize % 4 == 0, mode, sorter};
    ctx.sort(static_cast<char *>(base), count);
}

} // namespace sarvik
