#include <malloc.h>

#include "slicegraft/run.h"

int main(int argc, char** argv) {
  // The run allocates and frees one reference slice's pixel buffer after
  // another.  Serving buffers of up to 32 MiB from the heap and keeping
  // freed memory lets each slice reuse the last one's pages instead of
  // mapping and faulting in fresh ones.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return RunSliceGraft(argc, argv);
}
