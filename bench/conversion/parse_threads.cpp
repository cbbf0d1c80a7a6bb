// What sharing the toolkit costs two threads that parse DICOM files: the
// same files are parsed from memory by one thread and by two (each taking
// every other file), and the CPU time each thread spends per parse is
// compared.  The toolkit looks every tag up in one process-wide data
// dictionary behind a read-write lock; taking that lock writes to one
// cache line, which two cores then pass back and forth.  CPU time per
// parse rising with two threads is that cost (and any other shared state).
// It is paid only while both threads run at once: the cores they had at
// once (CPU time of both over wall time) tell how far a loaded machine
// kept them apart.  Wall-time throughput is printed too but is only worth
// as much as the machine is quiet.
//
// A second measurement does nothing but dictionary look-ups (the tag of
// each element of the first file, by key), the lock's cost at its purest.
//
// Usage: bench_parse_threads <folder> [passes]
// Every regular file of the folder that parses is used; the folder of a
// conversion benchmark case ("ref") is the intended input.  Each setting
// runs `passes` times (default 5), alternating, and medians are shown.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcistrmb.h"
#include "dcmtk/dcmdata/dctag.h"

namespace fs = std::filesystem;

namespace {

double Now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Parses one file's bytes as the loader does: transfer syntax detected,
// values over 4096 bytes read too (a memory stream has no file to leave
// them in).
bool Parse(const std::vector<char>& bytes) {
  DcmInputBufferStream stream;
  stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  stream.setEos();
  DcmFileFormat dcm;
  dcm.transferInit();
  const OFCondition status = dcm.read(stream, EXS_Unknown, EGL_noChange, 4096);
  dcm.transferEnd();
  return status.good();
}

// Looks up every tag of keys `rounds` times.
void LookUp(const std::vector<DcmTagKey>& keys, int rounds) {
  unsigned long sum = 0;
  for (int r = 0; r < rounds; ++r)
    for (const DcmTagKey& key : keys) sum += DcmTag(key).getEVR();
  if (sum == 1) std::puts("");  // keeps the loop
}

struct Pass {
  double wall = 0;
  std::vector<double> cpu;  // per thread
};

// Runs work(thread, threads) on `threads` threads (the first is this one)
// and times each thread's CPU and the whole pass's wall time.
template <typename Work>
Pass Run(int threads, Work work) {
  Pass pass;
  pass.cpu.assign(threads, 0);
  const auto timed = [&pass, &work, threads](int t) {
    const double start = Now(CLOCK_THREAD_CPUTIME_ID);
    work(t, threads);
    pass.cpu[t] = Now(CLOCK_THREAD_CPUTIME_ID) - start;
  };
  const double start = Now(CLOCK_MONOTONIC);
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(timed, t);
  timed(0);
  for (std::thread& other : others) other.join();
  pass.wall = Now(CLOCK_MONOTONIC) - start;
  return pass;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double LoadAverage() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// Measures `work` with one and two threads, `passes` times each,
// alternating; `items` is the count per pass, `unit` its name.
template <typename Work>
void Compare(const char* what, size_t items, const char* unit, int passes,
             Work work) {
  std::vector<double> cpu1, cpu2a, cpu2b, wall1, wall2, cores;
  for (int p = 0; p < passes; ++p) {
    const Pass one = Run(1, work);
    cpu1.push_back(one.cpu[0] / items * 1e6);
    wall1.push_back(one.wall);
    const Pass two = Run(2, work);
    // Each of the two threads does half the items.
    const size_t half0 = (items + 1) / 2, half1 = items / 2;
    cpu2a.push_back(two.cpu[0] / half0 * 1e6);
    cpu2b.push_back(two.cpu[1] / (half1 > 0 ? half1 : 1) * 1e6);
    wall2.push_back(two.wall);
    cores.push_back((two.cpu[0] + two.cpu[1]) / two.wall);
  }
  const double c1 = Median(cpu1), c2 = (Median(cpu2a) + Median(cpu2b)) / 2;
  std::printf("%s (%zu %ss per pass, medians of %d passes)\n", what, items,
              unit, passes);
  std::printf("  1 thread : %9.3f us CPU per %s; %10.0f %ss/s\n", c1, unit,
              items / Median(wall1), unit);
  std::printf("  2 threads: %9.3f and %.3f us CPU per %s; %10.0f %ss/s\n",
              Median(cpu2a), Median(cpu2b), unit, items / Median(wall2), unit);
  std::printf("  CPU per %s with two threads: %+.1f %%; wall speed-up %.2f\n",
              unit, (c2 / c1 - 1) * 100, Median(wall1) / Median(wall2));
  // Only threads that run at the same time share a cache line: below two
  // cores, the machine's other load kept them apart part of the time.
  std::printf("  cores the two threads had at once: %.2f\n", Median(cores));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [passes]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<std::vector<char>> files;
  std::error_code error;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(argv[1], error))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    if (Parse(bytes)) files.push_back(std::move(bytes));
  }
  if (error || files.empty()) {
    std::fprintf(stderr, "%s: no DICOM file parses\n", argv[1]);
    return 1;
  }
  std::printf("load average at start: %.2f\n", LoadAverage());

  Compare("parse from memory", files.size(), "file", passes,
          [&files](int t, int threads) {
            for (size_t i = t; i < files.size(); i += threads) Parse(files[i]);
          });

  // The tags of the first file, looked up by key.
  std::vector<DcmTagKey> keys;
  {
    DcmFileFormat dcm;
    DcmInputBufferStream stream;
    stream.setBuffer(files[0].data(), files[0].size());
    stream.setEos();
    dcm.transferInit();
    dcm.read(stream, EXS_Unknown, EGL_noChange, 4096);
    dcm.transferEnd();
    DcmDataset* data = dcm.getDataset();
    for (DcmObject* o = data->nextInContainer(nullptr); o != nullptr;
         o = data->nextInContainer(o))
      keys.push_back(o->getTag());
  }
  const int rounds = 20000;
  Compare("dictionary look-up", keys.size() * rounds, "look-up", passes,
          [&keys](int t, int threads) {
            (void)t;
            LookUp(keys, rounds / threads);
          });
  std::printf("load average at end: %.2f\n", LoadAverage());
  return 0;
}
