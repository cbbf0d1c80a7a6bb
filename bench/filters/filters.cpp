// Times the volume filters, the re-gridding and the 3-D Fourier transform
// on the sizes of a brain volume.  bench/filters/run.py runs it beside the
// same work in scipy/numpy.
//   bench_filters [repeats] [n] [nfft]
// prints one line per operation: "<name> <best milliseconds>".  Times are
// processor time of this process, so that other work on a shared machine
// does not count; run.py measures scipy the same way.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ovrel/ovrelmath.h"
#include "ovrel/ovrelvolume.h"

namespace {

double CpuMs() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Best of `repeats` runs of `work`, each after a fresh `setup`; only `work`
// is timed.
double BestMs(int repeats, const std::function<void()>& setup,
              const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    setup();
    const double t0 = CpuMs();
    work();
    best = std::min(best, CpuMs() - t0);
  }
  return best;
}

// A smooth pattern with noise, the same as run.py builds for scipy.
void Pattern(Volume& v, int n) {
  v.InitMemory(n, n, n);
  for (int i = 0; i < v.nvox; ++i)
    v.data[i] = (i % 1013) * 0.25 + ((i / 97) % 31) * 1.5;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int n = argc > 2 ? std::max(2, std::atoi(argv[2])) : 256;
  const int nf = argc > 3 ? std::max(2, std::atoi(argv[3])) : 128;

  Volume src, v, out;
  Pattern(src, n);
  auto fresh = [&] { v = src; };
  auto none = [] {};

  for (int r : {1, 8}) {
    std::printf("BoxFilter3_r%d %.1f\n", r,
                BestMs(repeats, fresh, [&] { MMath::BoxFilter3(v, r); }));
    std::fflush(stdout);
  }
  double k3[3] = {0.25, 0.5, 0.25};
  std::printf("ConvolveSep3D_sm_3tap %.1f\n", BestMs(repeats, none, [&] {
                MMath::ConvolveSep3D_sm(src, out, k3, 1, nullptr);
              }));
  std::printf("Gradient %.1f\n",
              BestMs(repeats, none, [&] { MMath::Gradient(src, out); }));
  std::printf("Resample_half %.1f\n",
              BestMs(repeats, fresh, [&] { v.Resample(n / 2, n / 2, n / 2); }));
  std::fflush(stdout);

  Volume f, re, im;
  Pattern(f, nf);
  std::printf("FFT3_%d %.1f\n", nf,
              BestMs(repeats, none, [&] { MMath::FFT3(f, re, im); }));
  return 0;
}
