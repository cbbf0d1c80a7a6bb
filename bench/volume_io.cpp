// Times writing and reading a 256x256x256 float ANALYZE volume in both byte
// orders against plain block reads and writes of the same number of bytes.
//   bench_volume_io [folder] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ovrel/ovrelvolume.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the fastest of the runs in milliseconds. Everything `f` does is timed, including
// constructing and destroying its locals. With `repeats` below 1 nothing would run and 1e300 would
// come back, so main clamps the count to at least 1.
template <typename F>
double BestMs(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    f();
    auto t1 = Clock::now();
    best = std::min(best,
                    std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Reads the whole file with one block read into `buf`, or into a fresh
// buffer when `buf` is null.
size_t PlainRead(const std::string& path, unsigned char* buf) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // The 0 returned here can't equal the expected byte count, so the caller's comparison turns an
  // unopened file into a failed row.
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  // Declared outside the `if` so that the buffer outlives the read; it is freed on return, which
  // puts both allocation and release inside the caller's timing.
  std::unique_ptr<unsigned char[]> fresh;
  if (!buf) {
    fresh.reset(new unsigned char[static_cast<size_t>(n)]);
    buf = fresh.get();
  }
  size_t got = std::fread(buf, 1, static_cast<size_t>(n), f);
  std::fclose(f);
  return got;
}

// Writes `n` bytes with one block write.
void PlainWrite(const std::string& path, const unsigned char* buf, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(buf, 1, n, f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int n = 256;

  Volume v;
  v.InitMemory(n, n, n);
  // The values run from -17.25 to 482.25 in steps of 0.5, all exact in a 32-bit float, so the
  // check after reading back can use == without a tolerance.
  for (int i = 0; i < v.nvox; ++i) v.data[i] = (i % 1000) * 0.5 - 17.25;
  const size_t bytes = static_cast<size_t>(v.nvox) * 4;

  // Filling the buffer touches its memory before any timing starts, so the plain write and the
  // re-read don't pay for first use of its pages.
  std::vector<unsigned char> bytesBuf(bytes, 1);

  std::printf(
      "volume %dx%dx%d float32, %.1f MB image, best of %d runs, times in ms\n",
      n, n, n, bytes / 1048576.0, repeats);
  std::printf("  write: WriteAnalyze vs one fwrite of the image bytes\n");
  std::printf(
      "  read new: ReadAnalyze into a new volume vs one fread into a new "
      "buffer\n");
  std::printf(
      "  re-read: ReadAnalyze into a volume of that size vs one fread into a "
      "used buffer\n");
  std::printf("%-8s %8s %8s %6s | %8s %8s %6s | %8s %8s %6s\n", "order",
              "write", "plain", "ratio", "read new", "plain", "ratio",
              "re-read", "plain", "ratio");
  int status = 0;
  for (bool swap : {false, true}) {
    const std::string root = dir + (swap ? "/bench_swapped" : "/bench_native");
    const std::string plain = dir + "/bench_plain.raw";
    // Shared by the lambdas below: after one failure the && skips the remaining volume calls and
    // plain reads, so the times of a FAILED row mean nothing.
    bool ok = true;
    double w =
        BestMs(repeats, [&] { ok = ok && v.WriteAnalyze(root.c_str(), swap); });
    double pw =
        BestMs(repeats, [&] { PlainWrite(plain, bytesBuf.data(), bytes); });
    double r = BestMs(repeats, [&] {
      Volume fresh;
      ok = ok && fresh.ReadAnalyze(root.c_str());
    });
    // The .img file must hold exactly the image bytes, 256 * 256 * 256 * 4 = 67108864, for this to
    // pass.
    double pr = BestMs(repeats, [&] {
      ok = ok && PlainRead(root + ".img", nullptr) == bytes;
    });
    Volume back;
    back.InitMemory(n, n, n);
    double rr =
        BestMs(repeats, [&] { ok = ok && back.ReadAnalyze(root.c_str()); });
    double prr = BestMs(repeats, [&] {
      ok = ok && PlainRead(root + ".img", bytesBuf.data()) == bytes;
    });
    // Checks the values left by the last re-read, stopping at the first difference.
    for (int i = 0; ok && i < v.nvox; ++i) ok = back.data[i] == v.data[i];
    std::printf(
        "%-8s %8.1f %8.1f %6.2f | %8.1f %8.1f %6.2f | %8.1f %8.1f %6.2f%s\n",
        swap ? "swapped" : "native", w, pw, w / pw, r, pr, r / pr, rr, prr,
        rr / prr, ok ? "" : "  FAILED");
    // Set but never cleared, so a failure in native order still decides the exit status after
    // swapped order succeeds.
    if (!ok) status = 1;
    std::remove((root + ".hdr").c_str());
    std::remove((root + ".img").c_str());
    std::remove(plain.c_str());
  }
  return status;
}
