#include <malloc.h>

#include <csignal>

#include "slicegraft/run.h"

namespace {

// A run allocates and frees the same few sizes once per file: parsed
// headers, a file's bytes, a plane's pixels.  With the allocator's
// defaults the pixel values (often past its mmap threshold) come from a
// fresh mapping each time and a freed top of the heap goes back to the
// system, so every file pays its pages again in page faults.  A fixed
// threshold well above a slice and a kept top pad let that memory be
// reused; a volume's voxels stay a mapping of their own, returned as soon
// as they are freed.
void TuneHeap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  TuneHeap();
  // Under a file-size limit the kernel would end the process in the middle
  // of a file; ignored, the write fails with EFBIG and the run removes the
  // partial file and reports it like any other write failure.
  std::signal(SIGXFSZ, SIG_IGN);
  // A DICOM node that goes away while a file is being sent to it (--send)
  // fails that send with EPIPE, which the run reports and retries; the
  // signal would end the process instead.
  std::signal(SIGPIPE, SIG_IGN);
  return RunSliceGraft(argc, argv);
}
