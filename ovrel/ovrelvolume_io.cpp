// Volume file input and output: ANALYZE 7.5 pairs (3-D, 4-D and numbered
// series) and 4dfp images.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ovrel/checkedsize.h"
#include "ovrel/ovrelvolume.h"
#include "ovrel/regularfile.h"
#include "ovrel/voxelbuffer.h"

using ovrel_internal::AllocateVoxels;

namespace {

// Converts `n` raw voxels of type T (any alignment) to doubles.
template <typename T>
void ConvertToDouble(const unsigned char* src, double* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, src + i * sizeof(T), sizeof(T));
    dst[i] = static_cast<double>(v);
  }
}

// Converts `n` raw voxels of an Analyze datatype to doubles; false when the
// datatype is not one that is read.
bool ConvertVoxels(int16_t datatype, const void* pixels, double* dst,
                   size_t n) {
  const unsigned char* src = static_cast<const unsigned char*>(pixels);
  switch (datatype) {
    case Analyze::DT_UNSIGNED_CHAR:
      ConvertToDouble<uint8_t>(src, dst, n);
      return true;
    case Analyze::DT_SIGNED_SHORT:
      ConvertToDouble<int16_t>(src, dst, n);
      return true;
    case Analyze::DT_FLOAT:
      ConvertToDouble<float>(src, dst, n);
      return true;
    case Analyze::DT_DOUBLE:
      ConvertToDouble<double>(src, dst, n);
      return true;
    default:
      return false;
  }
}

// Loads voxel i of type T from a raw buffer, byte-reversed when Reverse.
template <typename T, bool Reverse>
inline double LoadVoxel(const unsigned char* src, size_t i) {
  if constexpr (sizeof(T) == 1) {
    return static_cast<double>(static_cast<T>(src[i]));
  } else if constexpr (sizeof(T) == 2) {
    uint16_t u;
    std::memcpy(&u, src + 2 * i, 2);
    if (Reverse) u = __builtin_bswap16(u);
    T v;
    std::memcpy(&v, &u, 2);
    return static_cast<double>(v);
  } else {
    uint32_t u;
    std::memcpy(&u, src + 4 * i, 4);
    if (Reverse) u = __builtin_bswap32(u);
    T v;
    std::memcpy(&v, &u, 4);
    return static_cast<double>(v);
  }
}

template <typename T, bool Reverse>
void WidenBlock(const unsigned char* __restrict src, double* __restrict dst,
                size_t m) {
  for (size_t i = 0; i < m; ++i) dst[i] = LoadVoxel<T, Reverse>(src, i);
}

// Widens `count` voxels of type T that lie at the tail of the buffer `dst`
// (room for `count` doubles) to doubles in place, front to back.  Voxel i's
// bytes lie at or after byte 8*i, so no voxel is overwritten before it has
// been read; blocks are sized so that source and destination of one block
// never overlap, which lets each block be converted as a plain loop.
template <typename T, bool Reverse>
void WidenInPlace(double* dst, size_t count) {
  const size_t w = sizeof(T);
  const unsigned char* src =
      reinterpret_cast<const unsigned char*>(dst) + count * (8 - w);
  const size_t maxBlock = 1 << 14;
  size_t i = 0;
  for (;;) {
    // Block [i, i+m) is disjoint from its source when 8*m <= (8-w)*(count-i).
    size_t m = std::min(maxBlock, (8 - w) * (count - i) / 8);
    if (m == 0) break;
    WidenBlock<T, Reverse>(src + w * i, dst + i, m);
    i += m;
  }
  for (; i < count; ++i)  // the last few overlap: one at a time
    dst[i] = LoadVoxel<T, Reverse>(src, i);
}

template <typename T>
void Widen(double* dst, size_t count, bool reverse) {
  if (reverse)
    WidenInPlace<T, true>(dst, count);
  else
    WidenInPlace<T, false>(dst, count);
}

// Reads `count` voxels of `width` bytes with one block read into the tail of
// `dst` (room for `count` doubles) and converts them to doubles in place,
// reversing their bytes when asked.
bool ReadIntoDoubles(FILE* f, int16_t datatype, int width, bool reverse,
                     double* dst, size_t count) {
  unsigned char* src =
      reinterpret_cast<unsigned char*>(dst) + count * (8 - width);
  if (std::fread(src, width, count, f) != count) return false;
  switch (datatype) {
    case Analyze::DT_UNSIGNED_CHAR:
      Widen<uint8_t>(dst, count, false);
      return true;
    case Analyze::DT_SIGNED_SHORT:
      Widen<int16_t>(dst, count, reverse);
      return true;
    case Analyze::DT_FLOAT:
      Widen<float>(dst, count, reverse);
      return true;
    case Analyze::DT_DOUBLE:
      if (reverse) Analyze::ReverseBytes(src, count, 8);
      return true;
    default:
      return false;
  }
}
const int kMaxDim16 = 32767;  // dimensions are stored as signed 16-bit values
const size_t kMax4dfpName = IFH_MAXNAME;
const size_t kMaxSeriesName = 4095;

}  // namespace

// ---------------------------------------------------------------------------
// Analyze and 4dfp files

void Volume::InitMemory(Analyze& hdr, void* pixels, int slice) {
  const dsr& h = hdr.hdr;
  if (slice < 0) {
    if (!hdr.CheckFrameSize("Analyze header")) return;
    InitMemory(h.dim[1], h.dim[2], h.dim[3]);
    if (!pixels) return;
    ConvertVoxels(h.datatype, pixels, data, static_cast<size_t>(nvox));
    return;
  }
  if (slice >= nz || h.dim[1] != nx || h.dim[2] != ny) {
    std::fprintf(stderr,
                 "Volume: slice %d of a %d x %d buffer does not fit a %d x %d "
                 "x %d volume\n",
                 slice, h.dim[1], h.dim[2], nx, ny, nz);
    return;
  }
  if (!pixels || !data) return;
  const size_t plane = static_cast<size_t>(nx) * static_cast<size_t>(ny);
  ConvertVoxels(h.datatype, pixels, data + static_cast<size_t>(slice) * plane,
                plane);
}

// Reads `count` voxels into `v`, sized nx x ny x nz.  A volume that already
// holds `count` voxels is filled in place, which costs no allocation; any
// other volume gets a new buffer only once the read has succeeded, so it is
// left as it was on failure.  Reading in place is chosen only after the
// file's size has been checked, so it fails only on an I/O error; the
// volume is then all zero.
static bool ReadVolumeData(FILE* f, const char* fileName, int16_t datatype,
                           int width, bool reverse, Volume& v, int nx, int ny,
                           int nz, long count) {
  const size_t n = static_cast<size_t>(count);
  const bool inPlace = v.data && v.nvox == count;
  double* buf = inPlace ? v.data : AllocateVoxels(n, true);
  if (!buf) {
    std::fprintf(stderr, "%s: cannot allocate %ld voxels\n", fileName, count);
    return false;
  }
  if (!ReadIntoDoubles(f, datatype, width, reverse, buf, n)) {
    std::fprintf(stderr, "%s: short read of image data\n", fileName);
    if (inPlace)
      std::fill(buf, buf + n, 0.0);
    else
      delete[] buf;
    return false;
  }
  if (!inPlace) {
    delete[] v.data;
    v.data = buf;
    v.nvox = static_cast<int>(count);
  }
  v.nx = nx;
  v.ny = ny;
  v.nz = nz;
  return true;
}

// Checks the header and the bytes left in `f` for `frames` frames from its
// current position, with the messages of a reader, before anything is
// allocated.
static bool AnalyzeFramesFit(Analyze& a, FILE* f, const char* imgName,
                             int frames) {
  const int width = a.BytesPerVoxel();
  if (width == 0) {
    std::fprintf(stderr, "%s: voxel type %d is not supported\n", imgName,
                 a.hdr.datatype);
    return false;
  }
  if (!a.CheckFrameSize(imgName)) return false;
  long long need = 0;
  if (frames > 1) {
    if (!ovrel::CheckedProduct({a.PixelCount(), width, frames}, need)) {
      std::fprintf(stderr, "%s: %d frames of %ld voxels are too many bytes\n",
                   imgName, frames, a.PixelCount());
      return false;
    }
    const long long left = Analyze::BytesLeft(f);
    if (left >= 0 && left < need) {
      std::fprintf(
          stderr, "%s: image file too short: %lld bytes, %d frames need %lld\n",
          imgName, left, frames, need);
      return false;
    }
    return true;
  }
  if (!ovrel::CheckedProduct({a.PixelCount(), width}, need)) return false;
  const long long left = Analyze::BytesLeft(f);
  if (left >= 0 && left < need) {
    std::fprintf(
        stderr,
        "%s: image file too short: %lld bytes left, a frame needs %lld\n",
        imgName, left, need);
    return false;
  }
  return true;
}

// Reads the next 3-D frame that `a` describes from `f` into `v`.  The header
// and the bytes left in the file are checked before anything is allocated
// or changed.
static bool ReadFrame(Analyze& a, FILE* f, const char* imgName, Volume& v) {
  if (!AnalyzeFramesFit(a, f, imgName, 1)) return false;
  return ReadVolumeData(f, imgName, a.hdr.datatype, a.BytesPerVoxel(),
                        a.swapped, v, a.hdr.dim[1], a.hdr.dim[2], a.hdr.dim[3],
                        a.PixelCount());
}

bool Volume::ReadAnalyze(const char* name) {
  Analyze a;
  char hdrName[Analyze::NAME_BUF], imgName[Analyze::NAME_BUF];
  if (!a.GetFileNames(name, hdrName, imgName) || !a.ReadHeader(hdrName))
    return false;
  FILE* f = Analyze::OpenForReading(imgName);
  if (!f) return false;
  const bool ok = ReadFrame(a, f, imgName, *this);
  std::fclose(f);
  return ok;
}

Volume* Volume::ReadAnalyze4D(const char* name, int& frames) {
  Analyze a;
  char hdrName[Analyze::NAME_BUF], imgName[Analyze::NAME_BUF];
  if (!a.GetFileNames(name, hdrName, imgName)) return nullptr;
  if (!a.ReadHeader(hdrName)) return nullptr;
  FILE* f = Analyze::OpenForReading(imgName);
  if (!f) return nullptr;
  const int nframes = a.hdr.dim[4];
  frames = nframes;
  if (nframes > 1) {
    // Check the whole series against the image file before allocating.
    if (!AnalyzeFramesFit(a, f, imgName, nframes)) {
      std::fclose(f);
      return nullptr;
    }
    Volume* vols = new Volume[nframes];
    for (int k = 0; k < nframes; ++k) {
      if (!ReadFrame(a, f, imgName, vols[k])) {
        delete[] vols;
        std::fclose(f);
        return nullptr;
      }
    }
    std::fclose(f);
    return vols;
  }
  std::fclose(f);
  Volume* vols = new Volume[1];
  if (!vols[0].ReadAnalyze(name)) {
    delete[] vols;
    return nullptr;
  }
  return vols;
}

bool OpenAnalyze(const char* name, bool allFrames, AnalyzeLayout& layout) {
  layout = AnalyzeLayout();
  Analyze& a = layout.header;
  char hdrName[Analyze::NAME_BUF], imgName[Analyze::NAME_BUF];
  if (!a.GetFileNames(name, hdrName, imgName) || !a.ReadHeader(hdrName))
    return false;
  FILE* f = Analyze::OpenForReading(imgName);
  if (!f) return false;
  // As ReadAnalyze4D: several frames are checked together; one (or a
  // header without a fourth size) as ReadAnalyze checks it.
  const int frames = allFrames ? a.hdr.dim[4] : 1;
  const bool ok = AnalyzeFramesFit(a, f, imgName, frames);
  std::fclose(f);
  if (!ok) return false;
  layout.image = imgName;
  layout.datatype = a.hdr.datatype;
  layout.width = a.BytesPerVoxel();
  layout.swapped = a.swapped;
  layout.nx = a.hdr.dim[1];
  layout.ny = a.hdr.dim[2];
  layout.nz = a.hdr.dim[3];
  layout.frames = frames;
  return true;
}

bool ReadAnalyzeVoxels(const AnalyzeLayout& layout, int64_t first,
                       int64_t count, double* out, std::string& problem) {
  const size_t width = static_cast<size_t>(layout.width);
  if (first < 0 || count < 0 || width == 0 || width > sizeof(double)) {
    problem = "voxels out of range were asked for";
    return false;
  }
  std::string why;
  const int fd = ovrel::OpenRegularFd(layout.image.c_str(), &why);
  if (fd < 0) {
    problem = "cannot be opened: " + why;
    return false;
  }
  // As the whole-volume reader: the stored voxels go into the tail of the
  // output and are widened to doubles in place.
  const size_t n = static_cast<size_t>(count);
  unsigned char* tail =
      reinterpret_cast<unsigned char*>(out) + n * (sizeof(double) - width);
  const size_t bytes = n * width;
  const off_t at = static_cast<off_t>(first) * static_cast<off_t>(width);
  const bool read = ovrel::ReadAt(fd, tail, bytes, at, why);
  close(fd);
  if (!read) {
    problem =
        why.empty() ? "short read of image data" : "cannot be read: " + why;
    return false;
  }
  switch (layout.datatype) {
    case Analyze::DT_UNSIGNED_CHAR:
      Widen<uint8_t>(out, n, false);
      return true;
    case Analyze::DT_SIGNED_SHORT:
      Widen<int16_t>(out, n, layout.swapped);
      return true;
    case Analyze::DT_FLOAT:
      Widen<float>(out, n, layout.swapped);
      return true;
    case Analyze::DT_DOUBLE:
      if (layout.swapped) Analyze::ReverseBytes(tail, n, 8);
      return true;
    default:
      problem =
          "voxel type " + std::to_string(layout.datatype) + " is not supported";
      return false;
  }
}

Volume* Volume::ReadAnalyze4D(const char* root, int digits, int& frames) {
  const std::string base(root);
  auto frameName = [&](int j) {
    std::string num = std::to_string(j);
    if (digits > 0 && num.size() < static_cast<size_t>(digits))
      num.insert(0, static_cast<size_t>(digits) - num.size(), '0');
    return base + num;
  };
  if (base.size() + static_cast<size_t>(std::max(digits, 1)) + 4 >
      kMaxSeriesName) {
    std::fprintf(
        stderr,
        "%s: name too long for a numbered series (at most %zu characters)\n",
        root, kMaxSeriesName);
    frames = 0;
    return new Volume[0];
  }
  int count = 0;
  for (;;) {
    std::string name = frameName(count + 1) + ".img";
    if (name.size() > kMaxSeriesName) break;
    // Only a frame file that can be read counts: a FIFO would hold the
    // count up, waiting for a writer.
    const int fd = ovrel::OpenRegularFd(name.c_str());
    if (fd < 0) break;
    close(fd);
    if (count == INT_MAX) break;
    ++count;
  }
  frames = count;
  Volume* vols = new Volume[count];
  std::printf("Root: %s\n", root);
  for (int j = 1; j <= count; ++j) {
    std::printf("Reading volume %d\r", j);
    std::fflush(stdout);
    vols[j - 1].ReadAnalyze(frameName(j).c_str());
  }
  std::printf("\n");
  return vols;
}

bool Volume::Read4dfp(const char* root, IFH& ifh) {
  const std::string base(root);
  if (base.size() + 9 > kMax4dfpName) {
    std::fprintf(
        stderr, "%s: name too long for a 4dfp image (at most %zu characters)\n",
        root, kMax4dfpName - 9);
    return false;
  }
  const std::string ifhName = base + ".4dfp.ifh";
  if (Getifh(ifhName.c_str(), &ifh) != 0) return false;
  const int m1 = ifh.matrix_size[0], m2 = ifh.matrix_size[1],
            m3 = ifh.matrix_size[2];
  if (m1 <= 0 || m2 <= 0 || m3 <= 0) {
    std::fprintf(stderr, "%s: matrix size %d x %d x %d is not all positive\n",
                 ifhName.c_str(), m1, m2, m3);
    return false;
  }
  long long n = 0;
  if (!ovrel::CheckedProduct({m1, m2, m3}, n) || n > INT_MAX) {
    std::fprintf(stderr,
                 "%s: matrix size %d x %d x %d gives more than %d voxels\n",
                 ifhName.c_str(), m1, m2, m3, INT_MAX);
    return false;
  }
  const bool bigData = ByteOrderIsBig(ifh.imagedata_byte_order) == 1;
  const bool reverse = IsBigEndian() ? !bigData : bigData;

  const std::string imgName = base + ".4dfp.img";
  std::string why;
  FILE* f = ovrel::OpenRegularFile(imgName.c_str(), &why);
  if (!f) {
    std::fprintf(stderr, "%s: cannot open image file: %s\n", imgName.c_str(),
                 why.c_str());
    return false;
  }
  long long need = 0;
  ovrel::CheckedProduct({n, 4}, need);  // n is at most INT_MAX
  const long long left = Analyze::BytesLeft(f);
  if (left >= 0 && left < need) {
    std::fprintf(
        stderr, "%s: image file too short: %lld bytes, the header needs %lld\n",
        imgName.c_str(), left, need);
    std::fclose(f);
    return false;
  }
  const bool ok =
      ReadVolumeData(f, imgName.c_str(), Analyze::DT_FLOAT, 4, reverse, *this,
                     m1, m2, m3, static_cast<long>(n));
  std::fclose(f);
  return ok;
}

Matrix* Volume::GetSlices() {
  const int count = nz > 0 ? nz : 0;
  Matrix* slices = new Matrix[count];
  for (int z = 0; z < count; ++z) {
    Matrix& m = slices[z];
    m.ReSize(ny, nx);
    const double* s = data + static_cast<long>(z) * nx * ny;
    for (int r = 1; r <= ny; ++r)
      for (int c = 1; c <= nx; ++c)
        m(r, c) = s[static_cast<long>(r - 1) * nx + (c - 1)];
  }
  return slices;
}

// Writes `n` voxels as 32-bit floats, byte-reversed when `swap`, converting
// through a small reused block rather than a copy of the whole volume.
// Fails, like Analyze::WritePixelBuf, when there is nothing to write.
static bool WriteAsFloats(Analyze& a, FILE* f, const double* src, int n,
                          bool swap) {
  if (n <= 0) return a.WritePixelBuf(f, nullptr, 0);
  const int block = 1 << 16;
  std::unique_ptr<float[]> buf(
      new float[static_cast<size_t>(std::min(n, block))]);
  for (int done = 0; done < n;) {
    const int m = std::min(n - done, block);
    const double* s = src + done;
    float* d = buf.get();
    if (swap) {
      for (int i = 0; i < m; ++i) {
        float v = static_cast<float>(s[i]);
        uint32_t u;
        std::memcpy(&u, &v, 4);
        u = __builtin_bswap32(u);
        std::memcpy(d + i, &u, 4);
      }
    } else {
      for (int i = 0; i < m; ++i) d[i] = static_cast<float>(s[i]);
    }
    if (!a.WritePixelBuf(f, reinterpret_cast<const unsigned char*>(buf.get()),
                         m))
      return false;
    done += m;
  }
  return true;
}

bool Volume::WriteAnalyze(const char* name, bool swap) {
  if (nx > kMaxDim16 || ny > kMaxDim16 || nz > kMaxDim16) {
    std::fprintf(stderr,
                 "%s: %d x %d x %d voxels do not fit an Analyze header\n", name,
                 nx, ny, nz);
    return false;
  }
  Analyze a;
  dsr& h = a.hdr;
  h.dim[0] = 4;
  h.dim[1] = static_cast<int16_t>(nx);
  h.dim[2] = static_cast<int16_t>(ny);
  h.dim[3] = static_cast<int16_t>(nz);
  h.dim[4] = 1;
  h.datatype = Analyze::DT_FLOAT;
  h.bitpix = 32;
  if (hasVoxelSize) {
    h.pixdim[1] = static_cast<float>(dx);
    h.pixdim[2] = static_cast<float>(dy);
    h.pixdim[3] = static_cast<float>(dz);
  }
  char hdrName[Analyze::NAME_BUF], imgName[Analyze::NAME_BUF];
  if (!a.GetFileNames(name, hdrName, imgName)) return false;
  if (!a.WriteHeader(hdrName, swap)) return false;
  FILE* f = std::fopen(imgName, "wb");
  if (!f) return false;
  bool ok = WriteAsFloats(a, f, data, data && nvox > 0 ? nvox : 0, swap);
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

bool Volume::WriteAnalyze4D(Volume* frames, int count, std::string root,
                            bool asDouble) {
  const std::string hdrName = root + ".hdr", imgName = root + ".img";
  if (count > 0 && !frames) return false;
  if (count > kMaxDim16) {
    std::fprintf(stderr, "%s: %d frames do not fit an Analyze header\n",
                 hdrName.c_str(), count);
    return false;
  }
  Analyze a;
  dsr& h = a.hdr;
  h.dim[0] = 4;
  h.dim[4] = static_cast<int16_t>(count);
  h.datatype = asDouble ? Analyze::DT_DOUBLE : Analyze::DT_FLOAT;
  h.bitpix = asDouble ? 64 : 32;
  if (frames) {
    const Volume& v0 = frames[0];
    if (v0.nx > kMaxDim16 || v0.ny > kMaxDim16 || v0.nz > kMaxDim16) {
      std::fprintf(stderr,
                   "%s: %d x %d x %d voxels do not fit an Analyze header\n",
                   hdrName.c_str(), v0.nx, v0.ny, v0.nz);
      return false;
    }
    for (int k = 1; k < count; ++k)
      if (frames[k].nx != v0.nx || frames[k].ny != v0.ny ||
          frames[k].nz != v0.nz) {
        std::fprintf(stderr,
                     "%s: frame %d is %d x %d x %d, frame 0 is %d x %d x %d\n",
                     hdrName.c_str(), k, frames[k].nx, frames[k].ny,
                     frames[k].nz, v0.nx, v0.ny, v0.nz);
        return false;
      }
    h.dim[1] = static_cast<int16_t>(v0.nx);
    h.dim[2] = static_cast<int16_t>(v0.ny);
    h.dim[3] = static_cast<int16_t>(v0.nz);
    h.pixdim[1] = static_cast<float>(v0.dx);
    h.pixdim[2] = static_cast<float>(v0.dy);
    h.pixdim[3] = static_cast<float>(v0.dz);
  }
  if (!a.WriteHeader(hdrName.c_str(), false)) return false;
  FILE* f = std::fopen(imgName.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (int k = 0; k < count && ok; ++k) {
    const Volume& v = frames[k];
    const int n = v.data ? v.nvox : 0;
    if (asDouble)
      ok =
          a.WritePixelBuf(f, reinterpret_cast<const unsigned char*>(v.data), n);
    else
      ok = WriteAsFloats(a, f, v.data, n, false);
  }
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

bool Volume::Write4dfp(const char* root, const char* program, IFH& ifh,
                       const char* suffix) {
  const char order = ifh.imagedata_byte_order[0];
  const bool big = IsBigEndian();
  const bool reverse = (order == 'b' && !big) || (order == 'l' && big);
  std::string dataName(root);
  if (suffix) {
    dataName += "_";
    dataName += suffix;
  }
  dataName += ".4dfp";
  // The 4dfp header routines handle names up to this length.
  if (dataName.size() + 4 > kMax4dfpName) {
    std::fprintf(
        stderr, "%s: name too long for a 4dfp image (at most %zu characters)\n",
        dataName.c_str(), kMax4dfpName - 4);
    return false;
  }
  if (!WriteAnalyze(dataName.c_str(), reverse)) return false;
  const char written = (big != reverse) ? 'b' : 'l';
  return Writeifh(program ? program : "", dataName.c_str(), &ifh, written) == 0;
}
