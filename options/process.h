// The process set-up that every command's main makes before its run.
#pragma once

namespace cli {

// How a command uses its heap.
enum class Heap {
  kDefault,    // the allocator's defaults
  kPerFile,    // the same few sizes allocated and freed once per file
  kManyParses  // tens of thousands of small header objects kept at once
};

// Sets up the process: the heap for its use; SIGXFSZ and SIGPIPE ignored,
// so that a write past a file-size limit fails with EFBIG and a DICOM node
// that goes away fails its send with EPIPE, both reported by the run,
// instead of ending the process; standard output line-buffered, so that
// the two streams interleave in the order of the steps.
void SetUpProcess(Heap heap);

// Runs the command and gives its exit status back.  An exception that
// leaves it (the readers catch those of the toolkit at each file, naming
// the file; this is the last stop) is an error line and status 1, never
// an abort.
int Run(int (*run)(int, char**), int argc, char** argv);

// Ends an open progress line and gives the exit status back: the last
// call of every main.
int Finish(int status);

}  // namespace cli
