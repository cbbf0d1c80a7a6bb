// Byte-order file I/O for 4dfp data.
#include "ovrel/TRX/endianio.h"

#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ovrel/TRX/Getifh.h"
#include "ovrel/regularfile.h"

namespace {

// True when data in the order `order` names need reversing on this host.
bool OrderIsForeign(char order) {
  // Letters other than b, B, l and L count as host order. On a little-endian host 'b' gives true,
  // while 'l' and 0 give false.
  if (CPU_is_bigendian()) return order == 'l' || order == 'L';
  return order == 'b' || order == 'B';
}

// Counterpart of OrderIsForeign for readers, which get a flag instead of a letter: nonzero isbig
// means the file is big-endian. On a little-endian host isbig 1 gives true and 0 gives false.
bool FileIsForeign(int isbig) {
  return (isbig != 0) != (CPU_is_bigendian() != 0);
}

// Reverses n values in place. A size other than 2 is handled as 4, so callers must rule out
// further sizes first, as gread and gwrite do.
void SwapAll(unsigned char* p, size_t size, size_t n) {
  if (size == 2) {
    for (size_t i = 0; i < n; i++) swab2(p + 2 * i);
  } else {
    for (size_t i = 0; i < n; i++) swab4(p + 4 * i);
  }
}

// Values per chunk when writing in the foreign order without touching the
// caller's buffer.
constexpr size_t kChunk = 4096;

// Two kinds of failure: an unreadable header ends the process through errr, while a long name, a
// bad matrix size or a bad pixel size returns -1 before the output arguments are touched. With -2
// the orientation is out of range, but the outputs are filled and usable.
int DimoeCommon(const char* caller, bool quiet, const char* name, int* dims,
                float* voxdims, int* orient, int* isbig) {
  // Stripping extensions can't lengthen the name, so strlen + 1 bytes suffice even for a name that
  // the length test below refuses.
  char* rootBuf = static_cast<char*>(std::malloc(std::strlen(name) + 1));
  if (!rootBuf) errm(caller);
  getroot(name, rootBuf);
  std::string root = rootBuf;
  std::free(rootBuf);
  // ".4dfp.ifh" adds 9 characters, and 246 + 9 = 255 is IFH_MAXNAME, the longest header name
  // Getifh accepts.
  if (root.size() > 246) {
    std::fprintf(quiet ? stderr : stdout, "%s: %s filename too long\n", caller,
                 name);
    return -1;
  }
  IFH ifh;
  if (Getifh(root.c_str(), &ifh)) errr(caller, root.c_str());

  // Geometry the callers size buffers and file offsets from: every matrix
  // size positive, the voxels of one frame countable in an int and the
  // bytes of the whole image addressable in a file.
  int64_t frame = 1;
  bool ok = true;
  for (int i = 0; i < 4; i++) {
    if (ifh.matrix_size[i] <= 0) ok = false;
  }
  if (ok) {
    for (int i = 0; i < 3 && ok; i++) {
      frame *= ifh.matrix_size[i];  // at most 2^31 * 2^31: no overflow
      // Stopping here keeps frame within int before the next multiplication. For example, 65536 x
      // 65536 is 2^32, so the third size is not multiplied in.
      if (frame > INT_MAX) ok = false;
    }
    // Dividing instead of multiplying avoids overflow in the test itself. ok guarantees that
    // matrix_size[3] is positive, and frame * 4 fits since frame is at most INT_MAX.
    if (ok && frame * 4 > INT64_MAX / ifh.matrix_size[3]) ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "%s: %s.4dfp.ifh illegal matrix size (%d %d %d %d)\n",
                 caller, root.c_str(), ifh.matrix_size[0], ifh.matrix_size[1],
                 ifh.matrix_size[2], ifh.matrix_size[3]);
    return -1;
  }
  // The float routines here move 4-byte values, so another pixel size would break the buffer sizes
  // and frame offsets.
  if (ifh.number_of_bytes_per_pixel != 4) {
    std::fprintf(stderr, "%s: %s.4dfp.ifh illegal bytes per pixel (%d)\n",
                 caller, root.c_str(), ifh.number_of_bytes_per_pixel);
    return -1;
  }

  for (int i = 0; i < 3; i++) voxdims[i] = ifh.scaling_factor[i];
  for (int i = 0; i < 4; i++) dims[i] = ifh.matrix_size[i];
  if (!quiet) {
    std::printf("%s\n", name);
    std::printf("%10d%10d%10d%10d\n", dims[0], dims[1], dims[2], dims[3]);
    std::printf("%10f%10f%10f\n", voxdims[0], voxdims[1], voxdims[2]);
  }
  *orient = ifh.orientation;
  int status = 0;
  if (ifh.orientation >= 2 && ifh.orientation <= 4) {
    if (!quiet) {
      static const char* const letter[] = {"T", "C", "S"};
      // Orientations 2, 3 and 4 map to indices 0, 1 and 2; the enclosing range test keeps the
      // index inside the table.
      std::printf("orientation %s byte_order %s\n", letter[ifh.orientation - 2],
                  ifh.imagedata_byte_order);
    }
  } else {
    std::fprintf(stderr, "%s warning: %s illegal orientation (%d)\n", caller,
                 name, ifh.orientation);
    status = -2;
  }
  *isbig = std::strcmp(ifh.imagedata_byte_order, "bigendian") == 0 ? 1 : 0;
  return status;
}

// Fills `data` with random floats in [-1, 1) and prints the first twenty.
void FillRandom(std::vector<float>& data) {
  std::printf("CPU_is_bigendian=%d\n", CPU_is_bigendian());
  // The fixed seed repeats the same generator sequence on each run, so a failed self-test can be
  // repeated.
  std::mt19937 gen(20140101u);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : data) {
    v = dist(gen);
    if (v >= 1.0f) v = -1.0f;  // keep the half-open range under rounding
  }
  // Reads twenty values without looking at the size, so data must hold at least that many.
  for (int i = 0; i < 20; i++) std::printf("%10d%10.4f\n", i, data[i]);
}

// A fresh temporary file name for the self-tests.
std::string TestFileName(const char* program) {
  // mkstemp replaces the six X characters in place, hence the writable, NUL-terminated copy. It
  // also creates the file; the descriptor is closed because RoundTrip reopens the file by name,
  // and SelfTest removes it at the end.
  std::string pattern = std::string(P_tmpdir) + "/endianio_testXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) errw(program, pattern.c_str());
  ::close(fd);
  return name.data();
}

// One round trip of the self-tests, in the order `order`; `useG` selects
// gwrite/gread over ewrite/eread.
void RoundTrip(const char* program, const std::string& file,
               const std::vector<float>& data, char order, bool useG) {
  const int n = static_cast<int>(data.size());
  // The writers take a non-const pointer, so they get a copy and data stays the reference for the
  // comparison.
  std::vector<float> out(data), back(data.size());
  std::printf("Writing: %s\n", file.c_str());
  FILE* fp = std::fopen(file.c_str(), "wb");
  if (!fp) errw(program, file.c_str());
  int st = useG ? gwrite(out.data(), sizeof(float), n, fp, order)
                : ewrite(out.data(), n, order, fp);
  // fclose comes first in the test so that the file is closed even after a failed write, and so
  // that an error in flushing buffered data is noticed.
  if (std::fclose(fp) != 0 || st != 0) errw(program, file.c_str());
  std::printf("Reading: %s\n", file.c_str());
  fp = std::fopen(file.c_str(), "rb");
  if (!fp) errr(program, file.c_str());
  const int isbig = (order == 'b');
  st = useG ? gread(back.data(), sizeof(float), n, fp, isbig)
            : eread(back.data(), n, isbig, fp);
  std::fclose(fp);
  if (st != 0) errr(program, file.c_str());
  // Compares bytes, not float values: a round trip must give back the exact bit patterns.
  if (std::memcmp(back.data(), data.data(), data.size() * sizeof(float)) != 0) {
    std::fprintf(stderr, "%s: %s values differ after the round trip\n", program,
                 file.c_str());
    std::remove(file.c_str());
    std::exit(-1);
  }
}

int SelfTest(const char* program, bool useG) {
  std::vector<float> data(1000000);
  FillRandom(data);
  std::string file = TestFileName(program);
  // Whatever the host, one of the two orders is foreign, so both the direct and the byte-reversing
  // paths are run. The second round overwrites the file of the first.
  RoundTrip(program, file, data, 'b', useG);
  RoundTrip(program, file, data, 'l', useG);
  std::remove(file.c_str());
  std::printf("Done\n");
  return 0;
}

}  // namespace

void swab2(unsigned char* p) {
  unsigned char t = p[0];
  p[0] = p[1];
  p[1] = t;
}

// Exchanges the outer and then the inner pair: 01 02 03 04 becomes 04 03 02 01. Working on bytes,
// it needs no alignment of p.
void swab4(unsigned char* p) {
  unsigned char t = p[0];
  p[0] = p[3];
  p[3] = t;
  t = p[1];
  p[1] = p[2];
  p[2] = t;
}

// Reverses the numeric fields at fixed offsets and leaves the bytes between them alone. The last
// field ends at byte 347, so hdr must hold 348 bytes. Nothing here detects the byte order, and a
// second call undoes the first.
void swab_hdr(unsigned char* hdr) {
  swab4(hdr + 0);                                       // sizeof_hdr
  swab4(hdr + 32);                                      // extents
  swab2(hdr + 36);                                      // session_error
  for (int i = 0; i < 8; i++) swab2(hdr + 40 + 2 * i);  // dim[8]
  swab2(hdr + 70);                                      // datatype
  swab2(hdr + 72);                                      // bitpix
  swab2(hdr + 74);                                      // dim_un0
  for (int i = 0; i < 8; i++) swab4(hdr + 76 + 4 * i);  // pixdim[8]
  for (int i = 0; i < 10; i++)
    swab4(hdr + 108 + 4 * i);                            // vox_offset ... glmin
  for (int i = 0; i < 8; i++) swab4(hdr + 316 + 4 * i);  // views ... smin
}

// A short read returns -1 before any reversal, leaving buf partly filled in file order. n of 0
// succeeds.
int eread(float* buf, int n, int isbig, FILE* f) {
  if (n < 0) return -1;
  if (std::fread(buf, sizeof(float), static_cast<size_t>(n), f) !=
      static_cast<size_t>(n))
    return -1;
  if (FileIsForeign(isbig))
    SwapAll(reinterpret_cast<unsigned char*>(buf), 4, static_cast<size_t>(n));
  return 0;
}

// Failure may be 1 or -1, so test for nonzero.
int ewrite(float* buf, int n, char order, FILE* f) {
  if (n < 0) return 1;
  const size_t count = static_cast<size_t>(n);
  if (!OrderIsForeign(order))
    return std::fwrite(buf, sizeof(float), count, f) == count ? 0 : 1;
  // Byte-reversed copies of the values go out chunk by chunk; the
  // caller's buffer is left as it is.
  float tmp[kChunk];
  for (size_t done = 0; done < count;) {
    // The last chunk takes what is left: 10000 values go out as 4096, 4096 and 1808.
    size_t m = count - done < kChunk ? count - done : kChunk;
    std::memcpy(tmp, buf + done, m * sizeof(float));
    SwapAll(reinterpret_cast<unsigned char*>(tmp), 4, m);
    if (std::fwrite(tmp, sizeof(float), m, f) != m) return -1;
    done += m;
  }
  return 0;
}

int gread(void* buf, size_t size, int n, FILE* f, int isbig) {
  if (n < 0 || size == 0) return -1;
  const size_t count = static_cast<size_t>(n);
  // Keeps size * count, the byte length of the transfer, from wrapping around.
  if (count > SIZE_MAX / size) return -1;
  const bool swap = FileIsForeign(isbig);
  // In host order elements of other sizes pass through unchanged; when reversal is needed, a size
  // other than 2 or 4 ends the process before reading.
  if (swap && size != 2 && size != 4) errf("gread");
  if (std::fread(buf, size, count, f) != count) return -1;
  if (swap) SwapAll(static_cast<unsigned char*>(buf), size, count);
  return 0;
}

int gwrite(void* buf, size_t size, int n, FILE* f, char order) {
  if (n < 0 || size == 0) return 1;
  const size_t count = static_cast<size_t>(n);
  if (count > SIZE_MAX / size) return 1;
  if (!OrderIsForeign(order))
    return std::fwrite(buf, size, count, f) == count ? 0 : 1;
  if (size != 2 && size != 4) errf("gwrite");
  // The nothrow form returns null on failure, which lets errm report it. Unlike ewrite, this
  // copies the whole block at once, so a foreign-order write needs as much memory again.
  unsigned char* copy = new (std::nothrow) unsigned char[size * count];
  if (!copy) errm("gwrite");
  std::memcpy(copy, buf, size * count);
  SwapAll(copy, size, count);
  const size_t written = std::fwrite(copy, size, count, f);
  delete[] copy;
  return written == count ? 0 : 1;
}

int get_4dfp_dimoe(const char* name, int* dims, float* voxdims, int* orient,
                   int* isbig) {
  return DimoeCommon("get_4dfp_dimoe", false, name, dims, voxdims, orient,
                     isbig);
}

int get_4dfp_dimoe_quiet(const char* name, int* dims, float* voxdims,
                         int* orient, int* isbig) {
  return DimoeCommon("get_4dfp_dimoe_quiet", true, name, dims, voxdims, orient,
                     isbig);
}

// root is used as given, without stripping extensions, and buf must hold dims[0] * dims[1] *
// dims[2] floats. frame counts from 0, though messages show it from 1. Failures end the process,
// so a return means that buf is filled in host order.
void load_4dfp_frame(const char* root, int* dims, int frame, int isbig,
                     float* buf) {
  const std::string file = std::string(root) + ".4dfp.img";
  std::printf("Reading: %s frame %d\n", file.c_str(), frame + 1);
  // The frame's size and offset are checked before anything is read, so a
  // bad geometry or frame number can neither overflow nor seek backwards.
  int64_t v = 1;
  bool ok = frame >= 0;
  for (int i = 0; i < 3 && ok; i++) {
    if (dims[i] <= 0 || v > INT64_MAX / dims[i])
      ok = false;
    else
      v *= dims[i];
  }
  if (ok && (v > INT64_MAX / 4 ||
             static_cast<uint64_t>(v) > SIZE_MAX / sizeof(float)))
    ok = false;
  // The previous test has shown that v * 4 fits; frame 0 is skipped because it would be a division
  // by zero.
  if (ok && frame > 0 && v * 4 > INT64_MAX / frame) ok = false;
  if (!ok) {
    std::fprintf(
        stderr,
        "load_4dfp_frame: %s illegal dimensions (%d %d %d) or frame (%d)\n",
        file.c_str(), dims[0], dims[1], dims[2], frame + 1);
    errr("load_4dfp_frame", file.c_str());
  }
  FILE* fp = ovrel::OpenRegularFile(file.c_str());
  if (!fp) errr("load_4dfp_frame", file.c_str());
  const size_t count = static_cast<size_t>(v);
  // Frames lie one after another: with dims 48, 64, 48 a frame has 147456 values, so frame 2
  // starts at byte 1179648. dims[3] is not consulted; a frame beyond the end of the file shows up
  // as a short read.
  if (::fseeko(fp, static_cast<off_t>(v * 4 * frame), SEEK_SET) != 0 ||
      std::fread(buf, sizeof(float), count, fp) != count) {
    std::fclose(fp);
    errr("load_4dfp_frame", file.c_str());
  }
  if (std::fclose(fp) != 0) errr("load_4dfp_frame", file.c_str());
  if (FileIsForeign(isbig))
    SwapAll(reinterpret_cast<unsigned char*>(buf), 4, count);
}

// Like errr, errw and errf, this never returns, so callers need no recovery path after it.
void errm(const char* program) {
  std::fprintf(stderr, "%s: memory allocation error\n", program);
  std::exit(-1);
}

void errr(const char* program, const char* file) {
  std::fprintf(stderr, "%s: %s read error\n", program, file);
  std::exit(-1);
}

void errw(const char* program, const char* file) {
  std::fprintf(stderr, "%s: %s write error\n", program, file);
  std::exit(-1);
}

void errf(const char* program) {
  std::fprintf(stderr, "%s: illegal bytes/word\n", program);
  std::exit(-1);
}

// Returns 0 or ends the process; a failed round trip never comes back as a value.
int eread_ewrite_test() { return SelfTest("eread_ewrite_test", false); }

int gread_gwrite_test() { return SelfTest("gread_gwrite_test", true); }

void endianio_rcs() {
  std::printf("endianio.cpp: 4dfp byte-order file I/O, trx 1.0\n");
}
