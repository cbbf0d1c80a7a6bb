#include "options/process.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "options/report.h"

namespace cli {

namespace {

// A run allocates and frees the same few sizes once per file: parsed
// headers, a file's bytes, a plane's pixels.  With the allocator's
// defaults the pixel values (often past its mmap threshold) come from a
// fresh mapping each time and a freed top of the heap goes back to the
// system, so every file pays its pages again in page faults.  A fixed
// threshold well above a slice and a kept top pad let that memory be
// reused; a volume's voxels stay a mapping of their own, returned as soon
// as they are freed.
void TunePerFile() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
}

// Every slice of a series keeps its header objects until the volumes are
// made: tens of thousands of small allocations that fill a heap of a
// hundred megabytes for a long series.  The heap is grown in large steps,
// and the first step is given transparent huge pages, which on virtual
// machines turns most of the cost of its page faults into a few hundred.
void TuneManyParses() {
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

void SetUpProcess(Heap heap) {
  if (heap == Heap::kPerFile) TunePerFile();
  if (heap == Heap::kManyParses) TuneManyParses();
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

int Run(int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    Error("out of memory");
  } catch (const std::exception& e) {
    Error(std::string("an unexpected failure: ") + e.what());
  }
  return 1;
}

int Finish(int status) {
  EndProgress();
  std::fflush(stdout);
  return status;
}

}  // namespace cli
