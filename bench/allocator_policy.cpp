// glibc raises its mmap threshold each time a large block is freed, so blocks that a later benchmark
// grows come from the heap instead of fresh mappings, and a row's figure would depend on which
// benchmarks the random interleaving ran before it. Fixed at glibc's default, the threshold is the
// same for every row, ours and the peers alike, whatever the order.
#include <malloc.h>

namespace {

const int kThresholdFixed = mallopt(M_MMAP_THRESHOLD, 128 * 1024);

} // namespace
