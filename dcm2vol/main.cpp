#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "dcm2vol/run.h"

namespace {

// Every slice of a series keeps its header objects until the volumes are
// made: tens of thousands of small allocations that fill a heap of a
// hundred megabytes for a long series.  The heap is grown in large steps,
// and the first step is given transparent huge pages, which on virtual
// machines turns most of the cost of its page faults into a few hundred.
void PrepareHeap() {
  const size_t kPad = size_t(128) << 20;
  mallopt(M_TOP_PAD, static_cast<int>(kPad));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kPad));
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // A request of more than the heap's free top makes it grow by the pad;
  // only what it added is advised.
  const uintptr_t before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile grow = std::malloc(size_t(1) << 20);
  std::free(grow);
#ifdef MADV_HUGEPAGE
  const uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t top = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t begin = (before + kHuge - 1) & ~(kHuge - 1);
  if (top > begin)
    madvise(reinterpret_cast<void*>(begin), top - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  PrepareHeap();
  return RunDcm2Vol(argc, argv);
}
