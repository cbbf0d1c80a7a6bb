#include <csignal>

#include "slicegraft/run.h"

int main(int argc, char** argv) {
  // Under a file-size limit the kernel would end the process in the middle
  // of a file; ignored, the write fails with EFBIG and the run removes the
  // partial file and reports it like any other write failure.
  std::signal(SIGXFSZ, SIG_IGN);
  return RunSliceGraft(argc, argv);
}
