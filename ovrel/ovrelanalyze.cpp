/*
 * Reads and writes ANALYZE image pairs, a 348-byte .hdr file and an .img file of raw voxels.
 * Reading starts with the header, because the header held in the object supplies the voxel type
 * and dimensions that size a frame, and its byte order decides whether the voxels are reversed
 * after loading. The pixel readers therefore need a header that was read or filled in first. Frame
 * sizes are checked against int range and, for a regular file, against the bytes left before
 * memory is allocated. Failures come back as false or a null pointer.
 */
#include "ovrel/ovrelanalyze.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "ovrel/TRX/endianio.h"
#include "ovrel/checkedsize.h"
#include "ovrel/regularfile.h"

// The header must match the file layout byte for byte.
static_assert(sizeof(dsr) == 348, "ANALYZE header must be 348 bytes");
// The offsets are pinned one by one because swap_hdr addresses fields by literal offset. Two
// fields could trade places and leave the total at 348 bytes, and the swap would then corrupt them
// unnoticed.
static_assert(offsetof(dsr, sizeof_hdr) == 0, "sizeof_hdr");
static_assert(offsetof(dsr, data_type) == 4, "data_type");
static_assert(offsetof(dsr, db_name) == 14, "db_name");
static_assert(offsetof(dsr, extents) == 32, "extents");
static_assert(offsetof(dsr, session_error) == 36, "session_error");
static_assert(offsetof(dsr, regular) == 38, "regular");
static_assert(offsetof(dsr, hkey_un0) == 39, "hkey_un0");
static_assert(offsetof(dsr, dim) == 40, "dim");
static_assert(offsetof(dsr, unused8) == 56, "unused8");
static_assert(offsetof(dsr, unused14) == 68, "unused14");
static_assert(offsetof(dsr, datatype) == 70, "datatype");
static_assert(offsetof(dsr, bitpix) == 72, "bitpix");
static_assert(offsetof(dsr, dim_un0) == 74, "dim_un0");
static_assert(offsetof(dsr, pixdim) == 76, "pixdim");
static_assert(offsetof(dsr, vox_offset) == 108, "vox_offset");
static_assert(offsetof(dsr, funused1) == 112, "funused1");
static_assert(offsetof(dsr, funused2) == 116, "funused2");
static_assert(offsetof(dsr, funused3) == 120, "funused3");
static_assert(offsetof(dsr, cal_max) == 124, "cal_max");
static_assert(offsetof(dsr, cal_min) == 128, "cal_min");
static_assert(offsetof(dsr, compressed) == 132, "compressed");
static_assert(offsetof(dsr, verified) == 136, "verified");
static_assert(offsetof(dsr, glmax) == 140, "glmax");
static_assert(offsetof(dsr, glmin) == 144, "glmin");
static_assert(offsetof(dsr, descrip) == 148, "descrip");
static_assert(offsetof(dsr, aux_file) == 228, "aux_file");
static_assert(offsetof(dsr, orient) == 252, "orient");
static_assert(offsetof(dsr, originator) == 253, "originator");
static_assert(offsetof(dsr, generated) == 263, "generated");
static_assert(offsetof(dsr, scannum) == 273, "scannum");
static_assert(offsetof(dsr, patient_id) == 283, "patient_id");
static_assert(offsetof(dsr, exp_date) == 293, "exp_date");
static_assert(offsetof(dsr, exp_time) == 303, "exp_time");
static_assert(offsetof(dsr, hist_un0) == 313, "hist_un0");
static_assert(offsetof(dsr, views) == 316, "views");
static_assert(offsetof(dsr, smin) == 344, "smin");

namespace {

const size_t kHeaderBytes = 348;

// Words go through memcpy because buf is a plain byte buffer that need not be aligned for Word.
// Reversing them as unsigned integers also means that a float with its bytes in the wrong order is
// never loaded as a float.
template <typename Word, typename Reverse>
void ReverseWords(unsigned char* buf, size_t count, Reverse reverse) {
  for (size_t i = 0; i < count; ++i) {
    Word v;
    std::memcpy(&v, buf + sizeof(Word) * i, sizeof(Word));
    v = reverse(v);
    std::memcpy(buf + sizeof(Word) * i, &v, sizeof(Word));
  }
}

// Here count is in words, not bytes: 10 words of width 4 cover 40 bytes. Width 1, like any width
// without a case, leaves the buffer as it is.
void ReverseBlock(unsigned char* buf, size_t count, int width) {
  switch (width) {
    case 2:
      ReverseWords<uint16_t>(buf, count,
                             [](uint16_t v) { return __builtin_bswap16(v); });
      break;
    case 4:
      ReverseWords<uint32_t>(buf, count,
                             [](uint32_t v) { return __builtin_bswap32(v); });
      break;
    case 8:
      ReverseWords<uint64_t>(buf, count,
                             [](uint64_t v) { return __builtin_bswap64(v); });
      break;
    default:
      break;
  }
}

void Swap2At(dsr* h, size_t offset) {
  Analyze::swap_short(reinterpret_cast<unsigned char*>(h) + offset);
}

void Swap4At(dsr* h, size_t offset) {
  Analyze::swap_long(reinterpret_cast<unsigned char*>(h) + offset);
}

}  // namespace

void Analyze::ReverseBytes(unsigned char* buf, size_t count, int width) {
  ReverseBlock(buf, count, width);
}

FILE* Analyze::OpenForReading(const char* name) {
  std::string why;
  FILE* f = ovrel::OpenRegularFile(name, &why);
  // A missing file is the caller's to report (it may try another name);
  // anything else that is there but cannot be read is named here.
  if (!f && why == ovrel::kNotRegularFile)
    std::fprintf(stderr, "%s: %s\n", name, why.c_str());
  return f;
}

bool IsBigEndian() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

Analyze::Analyze() { SetDefaultHeader(); }

// The cleared dimensions make CheckFrameSize refuse a fresh header, so a caller has to fill in the
// dimensions and voxel type before pixels can be read or written.
void Analyze::SetDefaultHeader() {
  std::memset(&hdr, 0, sizeof hdr);
  hdr.sizeof_hdr = 348;
  hdr.extents = 16384;
  hdr.regular = 'r';
  swapped = false;
}

bool Analyze::GetFileNames(const char* name, char* hdrName, char* imgName) {
  size_t len = std::strlen(name);
  // The 5 reserves room for a four-character extension and the terminating zero. It is applied to
  // the full name, even when an extension is about to be cut off. Both output buffers must hold
  // NAME_BUF characters.
  if (len > static_cast<size_t>(NAME_BUF - 5)) {
    hdrName[0] = '\0';
    imgName[0] = '\0';
    std::fprintf(stderr, "%s: name too long (%zu characters, at most %d)\n",
                 name, len, NAME_BUF - 5);
    return false;
  }
  std::memcpy(hdrName, name, len + 1);
  std::memcpy(imgName, name, len + 1);
  // Either file of the pair may be named: "brain.img", "brain.hdr" and "brain" all give
  // "brain.hdr" and "brain.img". Other endings stay, so "brain.v2" gives "brain.v2.hdr". The
  // comparison is case-sensitive.
  if (len >= 4 && (std::strcmp(name + len - 4, ".img") == 0 ||
                   std::strcmp(name + len - 4, ".hdr") == 0)) {
    hdrName[len - 4] = '\0';
    imgName[len - 4] = '\0';
  }
  std::strcat(hdrName, ".hdr");
  std::strcat(imgName, ".img");
  return true;
}

bool Analyze::ReadHeader(const char* hdrName) {
  FILE* f = OpenForReading(hdrName);
  if (!f) return false;
  bool ok = ReadHeader(f);
  std::fclose(f);
  if (!ok)
    std::fprintf(stderr, "%s: header file shorter than 348 bytes\n", hdrName);
  return ok;
}

bool Analyze::ReadHeader(FILE* f) {
  // The bytes land directly in hdr, so after a short read the previous header is partly
  // overwritten and must not be relied on.
  if (std::fread(&hdr, 1, kHeaderBytes, f) != kHeaderBytes) return false;
  uint16_t probe;
  std::memcpy(&probe, &hdr.dim[0], 2);
  // dim[0] reveals the byte order. A small count such as 4 reads as 0x0004 in host order but as
  // 0x0400, or 1024, when reversed. The probe is unsigned, so a negative dim[0] also exceeds 15
  // and counts as swapped.
  if (probe > 15) {
    swapped = true;
    swap_hdr(&hdr);
  } else {
    swapped = false;
  }
  return true;
}

// The result 0 marks an unsupported voxel type; ReadPixelsFromFp and WritePixelBuf both refuse it.
int Analyze::BytesPerVoxel() const {
  switch (hdr.datatype) {
    case DT_UNSIGNED_CHAR:
      return 1;
    case DT_SIGNED_SHORT:
      return 2;
    case DT_FLOAT:
      return 4;
    case DT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// Counts the voxels of one frame; dim[4] is left out. Nonpositive dimensions or an overflowing
// product give 0.
long Analyze::PixelCount() const {
  if (hdr.dim[1] <= 0 || hdr.dim[2] <= 0 || hdr.dim[3] <= 0) return 0;
  long long count = 0;
  if (!ovrel::CheckedProduct({hdr.dim[1], hdr.dim[2], hdr.dim[3]}, count))
    return 0;
  return static_cast<long>(count);
}

bool Analyze::CheckFrameSize(const char* fileName) const {
  if (hdr.dim[1] <= 0 || hdr.dim[2] <= 0 || hdr.dim[3] <= 0) {
    std::fprintf(stderr,
                 "%s: header dimensions %d x %d x %d are not all positive\n",
                 fileName, hdr.dim[1], hdr.dim[2], hdr.dim[3]);
    return false;
  }
  long long count = 0;
  // The limit is on voxels, not bytes: 2048 x 1024 x 1024 is 2147483648, one more than INT_MAX,
  // and is refused.
  if (!ovrel::CheckedProduct({hdr.dim[1], hdr.dim[2], hdr.dim[3]}, count) ||
      count > INT_MAX) {
    std::fprintf(
        stderr,
        "%s: header dimensions %d x %d x %d give %lld voxels, more than %d\n",
        fileName, hdr.dim[1], hdr.dim[2], hdr.dim[3], count, INT_MAX);
    return false;
  }
  return true;
}

// Returns -1 when the remaining size cannot be known, as for a pipe, which differs from 0 for a
// file already at or past its end.
long long Analyze::BytesLeft(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  long pos = std::ftell(f);
  if (pos < 0) return -1;
  long long left = static_cast<long long>(st.st_size) - pos;
  return left < 0 ? 0 : left;
}

unsigned char* Analyze::ReadPixels(const char* imgName, int& bits) {
  FILE* f = OpenForReading(imgName);
  if (!f) return nullptr;
  unsigned char* buf = ReadPixelsFromFp(f, bits, imgName);
  std::fclose(f);
  return buf;
}

unsigned char* Analyze::ReadPixelsFromFp(FILE* f, int& bits) {
  return ReadPixelsFromFp(f, bits, "image file");
}

// Reads one frame from the current position of f, so repeated calls on an open file step through
// consecutive frames. The caller owns the returned buffer and releases it with delete[].
unsigned char* Analyze::ReadPixelsFromFp(FILE* f, int& bits,
                                         const char* fileName) {
  int width = BytesPerVoxel();
  if (width == 0) {
    std::fprintf(stderr, "%s: voxel type %d is not supported\n", fileName,
                 hdr.datatype);
    return nullptr;
  }
  if (!CheckFrameSize(fileName)) return nullptr;
  long count = PixelCount();
  long long need = 0;
  if (!ovrel::CheckedProduct({count, width}, need)) return nullptr;
  long long left = BytesLeft(f);
  // A frame of 256 x 256 x 128 two-byte voxels needs 16777216 bytes. Comparing before allocating
  // keeps a wrong header from requesting a huge buffer. With an unknown size (-1) the test is
  // skipped and a short read is caught by ReadToBuffer.
  if (left >= 0 && left < need) {
    std::fprintf(
        stderr,
        "%s: image file too short: %lld bytes left, a frame needs %lld\n",
        fileName, left, need);
    return nullptr;
  }
  unsigned char* buf =
      new (std::nothrow) unsigned char[static_cast<size_t>(need)];
  if (!buf) {
    std::fprintf(stderr, "%s: cannot allocate %lld bytes for a frame\n",
                 fileName, need);
    return nullptr;
  }
  // Set before the read, so bits may have changed even when the result is null.
  bits = 8 * width;
  if (!ReadToBuffer(f, buf, count, width)) {
    std::fprintf(stderr, "%s: short read of image data\n", fileName);
    delete[] buf;
    return nullptr;
  }
  return buf;
}

bool Analyze::ReadToBuffer(FILE* f, unsigned char* buf, long count,
                           int bytesPerVoxel) {
  if (bytesPerVoxel != 1 && bytesPerVoxel != 2 && bytesPerVoxel != 4 &&
      bytesPerVoxel != 8)
    return false;
  // An empty request succeeds without touching the file or the buffer.
  if (count <= 0) return true;
  size_t n = static_cast<size_t>(count);
  if (std::fread(buf, bytesPerVoxel, n, f) != n) return false;
  // Depends on the flag left by the last ReadHeader or SetDefaultHeader. The reversal happens in
  // place, after the complete block has arrived.
  if (swapped && bytesPerVoxel > 1) ReverseBlock(buf, n, bytesPerVoxel);
  return true;
}

unsigned char* Analyze::ReadAll(const char* name) {
  char hdrName[NAME_BUF], imgName[NAME_BUF];
  if (!GetFileNames(name, hdrName, imgName)) return nullptr;
  if (!ReadHeader(hdrName)) return nullptr;
  int bits = 0;
  return ReadPixels(imgName, bits);
}

bool Analyze::WriteHeader(const char* hdrName, bool swap) {
  FILE* f = std::fopen(hdrName, "wb");
  if (!f) return false;
  // The swap works on a copy, so hdr stays in host order and remains usable for the pixel calls
  // that follow.
  dsr out = hdr;
  if (swap) swap_hdr(&out);
  bool ok = std::fwrite(&out, kHeaderBytes, 1, f) == 1;
  // Buffered bytes may reach the disk only at fclose, so its result counts as part of the write.
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

bool Analyze::WritePixelBuf(FILE* f, const unsigned char* data, int count) {
  int width = BytesPerVoxel();
  if (count <= 0 || width == 0) return false;
  size_t n = static_cast<size_t>(count);
  return std::fwrite(data, width, n, f) == n;
}

// Unlike the readers, this covers all frames at once: 64 x 64 x 30 x 100 expects 12288000 voxels
// in data. The header must describe data before the call.
bool Analyze::WritePixels(const char* imgName, const unsigned char* data) {
  long long count = 0;
  if (hdr.dim[1] > 0 && hdr.dim[2] > 0 && hdr.dim[3] > 0 && hdr.dim[4] > 0 &&
      (!ovrel::CheckedProduct({hdr.dim[1], hdr.dim[2], hdr.dim[3], hdr.dim[4]},
                              count) ||
       count > INT_MAX))
    count = 0;
  FILE* f = std::fopen(imgName, "wb");
  if (!f) return false;
  bool ok = WritePixelBuf(f, data, static_cast<int>(count));
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

bool Analyze::WriteAll(const char* name, const unsigned char* data, bool swap) {
  char hdrName[NAME_BUF], imgName[NAME_BUF];
  if (!GetFileNames(name, hdrName, imgName)) return false;
  if (!WriteHeader(hdrName, swap)) return false;
  return WritePixels(imgName, data);
}

// Each offset may appear once only, since a second swap would undo the first. A field's width
// picks the helper: Swap2At for 16-bit fields, Swap4At for 32-bit ones.
void Analyze::swap_hdr(dsr* h) {
  Swap4At(h, 0);
  Swap4At(h, 32);
  Swap2At(h, 36);
  for (size_t i = 0; i < 8; ++i) Swap2At(h, 40 + 2 * i);
  Swap2At(h, 68);
  Swap2At(h, 70);
  Swap2At(h, 72);
  for (size_t off = 76; off < 120;
       off += 4)  // pixdim[0..7], vox_offset, funused1, funused2
    Swap4At(h, off);
  Swap4At(h, 124);
  Swap4At(h, 128);
  Swap4At(h, 132);
  Swap4At(h, 136);
  Swap2At(h, 74);
  Swap4At(h, 140);
  Swap4At(h, 144);
}

void Analyze::swap_long(unsigned char* p) { swab4(p); }

void Analyze::swap_short(unsigned char* p) { swab2(p); }
