#include "ovrel/ovrelnifti.h"

#include <nifti2_io.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ovrel/regularfile.h"

namespace {

// The library reports through standard error; this reader reports through
// its reason string, so the library is kept quiet.
void Quiet() { nifti_set_debug_level(0); }

bool IsRegularFile(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The header file behind a typed name, or "" when there is none.  Names
// that are not regular files are refused before the library opens them: a
// FIFO would block the open forever.
// True when a name that the library may try for `name` exists but is not a
// regular file.  The library's own search opens every candidate with
// fopen, which waits forever on a FIFO, so such names are never handed to
// it.
bool HasIrregularCandidate(const std::string& name) {
  static const char* const kEndings[] = {".nii.gz", ".hdr.gz", ".img.gz",
                                         ".nii",    ".hdr",    ".img"};
  std::string root = name;
  for (const char* ending : kEndings) {
    const size_t n = std::strlen(ending);
    if (root.size() > n && root.compare(root.size() - n, n, ending) == 0) {
      root.resize(root.size() - n);
      break;
    }
  }
  std::vector<std::string> candidates = {name};
  for (const char* ending : kEndings) {
    candidates.push_back(root + ending);
    candidates.push_back(name + ending);
  }
  for (const std::string& c : candidates) {
    struct stat st;
    if (stat(c.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::string HeaderName(const char* name) {
  Quiet();
  if (!name || !*name || HasIrregularCandidate(name)) return "";
  std::unique_ptr<char, decltype(&std::free)> hdr(nifti_findhdrname(name),
                                                  &std::free);
  if (!hdr || !IsRegularFile(hdr.get())) return "";
  return hdr.get();
}

struct ImageDeleter {
  void operator()(nifti_image* nim) const { nifti_image_free(nim); }
};
using Image = std::unique_ptr<nifti_image, ImageDeleter>;

// What the header says in its own bytes, read before the library sees it:
// the library repairs or drops what it finds wrong (a vox_offset that is
// negative or not a number becomes the header size, a dimension count that
// does not fit its byte order sends its reader into endless recursion), so
// these fields are checked here and the voxels are read by this reader.
struct RawHeader {
  bool two = false;         // NIfTI-2 (540 bytes), else NIfTI-1 (348)
  bool bigEndian = false;   // the byte order of the file
  bool magic = false;       // carries a NIfTI magic ("n+1", "ni1", ...)
  bool singleFile = false;  // "n+1"/"n+2": voxels in the header's file
  int64_t dims[8] = {};
  int datatype = 0;
  double voxOffset = 0;  // as stored (a float in NIfTI-1)
  double slope = 0;      // scl_slope and scl_inter as stored
  double inter = 0;
};

// Reads the raw header of `hdr`; false with the problem when the bytes
// cannot be a NIfTI or ANALYZE header.
bool ReadRawHeader(const std::string& hdr, RawHeader& h, std::string& problem) {
  unsigned char head[540];
  size_t got = 0;
  {
    std::string why;
    const int fd = ovrel::OpenRegularFd(hdr.c_str(), &why);
    if (fd < 0) {
      problem = why;
      return false;
    }
    close(fd);
    znzFile file = znzopen(hdr.c_str(), "rb", nifti_is_gzfile(hdr.c_str()));
    if (znz_isnull(file)) {
      problem = std::strerror(errno);
      return false;
    }
    // A damaged compressed header reads as fewer bytes or as an error.
    const long n = static_cast<long>(znzread(head, 1, sizeof head, file));
    znzclose(file);
    got = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (got == 0) {
    problem = "the file is empty";
    return false;
  }
  const auto read = [&](size_t at, int bytes, bool swap) -> int64_t {
    uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) {
      const unsigned char byte = head[at + (swap ? k : bytes - 1 - k)];
      value = (value << 8) | byte;
    }
    // Sign-extend the field of `bytes` bytes.
    const int shift = 64 - 8 * bytes;
    return static_cast<int64_t>(value << shift) >> shift;
  };
  if (got < 4) {
    problem = "the file holds " + std::to_string(got) +
              " bytes, too few for a header";
    return false;
  }
  bool known = false;
  for (bool bigEndian : {false, true}) {
    const int64_t size = read(0, 4, bigEndian);
    if (size == 348 || size == 540) {
      h.two = size == 540;
      h.bigEndian = bigEndian;
      known = true;
      break;
    }
  }
  if (!known) {
    problem = "not a NIfTI header (its size field is neither 348 nor 540)";
    return false;
  }
  const size_t size = h.two ? 540 : 348;
  if (got < size) {
    problem = "the header is cut short: " + std::to_string(got) + " of " +
              std::to_string(size) + " bytes";
    return false;
  }
  if (h.two) {
    h.magic = std::memcmp(head + 4, "n+2\0\r\n\032\n", 8) == 0 ||
              std::memcmp(head + 4, "ni2\0\r\n\032\n", 8) == 0;
    h.singleFile = head[5] == '+';
    for (int i = 0; i < 8; ++i) h.dims[i] = read(16 + 8 * i, 8, h.bigEndian);
    h.datatype = static_cast<int>(read(12, 2, h.bigEndian));
    h.voxOffset = static_cast<double>(read(168, 8, h.bigEndian));
    for (int k = 0; k < 2; ++k) {
      const uint64_t bits =
          static_cast<uint64_t>(read(176 + 8 * k, 8, h.bigEndian));
      std::memcpy(k == 0 ? &h.slope : &h.inter, &bits, sizeof bits);
    }
  } else {
    h.magic = std::memcmp(head + 344, "n+1\0", 4) == 0 ||
              std::memcmp(head + 344, "ni1\0", 4) == 0;
    h.singleFile = head[345] == '+';
    for (int i = 0; i < 8; ++i) h.dims[i] = read(40 + 2 * i, 2, h.bigEndian);
    h.datatype = static_cast<int>(read(70, 2, h.bigEndian));
    const uint32_t bits = static_cast<uint32_t>(read(108, 4, h.bigEndian));
    float offset;
    std::memcpy(&offset, &bits, sizeof offset);
    h.voxOffset = offset;
    for (int k = 0; k < 2; ++k) {
      const uint32_t word =
          static_cast<uint32_t>(read(112 + 4 * k, 4, h.bigEndian));
      float value;
      std::memcpy(&value, &word, sizeof value);
      (k == 0 ? h.slope : h.inter) = value;
    }
  }
  return true;
}

// True when the header names from 1 to 7 dimensions (dim[0]) in the byte
// order that its size field gives.  The library copies dim[0] entries into
// a fixed array of 8 when it converts a NIfTI-2 header, and picks its byte
// order by dim[0]: a header whose two fields disagree sends its reader into
// endless recursion, and no valid file has them disagree.  A header of no
// known size is left to the library, which refuses it.
bool DimensionCountFits(const std::string& hdr) {
  RawHeader h;
  std::string problem;
  if (!ReadRawHeader(hdr, h, problem)) return true;
  return h.dims[0] >= 1 && h.dims[0] <= 7;
}

// The library's reading of a header, after the checks it lacks.
nifti_image* ReadHeader(const std::string& hdr) {
  if (!DimensionCountFits(hdr)) return nullptr;
  return nifti_image_read(hdr.c_str(), 0);
}

template <typename T>
void Convert(const void* src, size_t n, double* dst) {
  const T* p = static_cast<const T*>(src);
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<double>(p[i]);
}

// Converts n voxels of a NIfTI data type into doubles; false for a type
// that has no single grey value (complex, RGB) or that this reader does
// not know.
bool ConvertVoxels(int datatype, const void* src, size_t n, double* dst) {
  switch (datatype) {
    case DT_UINT8:
      Convert<uint8_t>(src, n, dst);
      return true;
    case DT_INT8:
      Convert<int8_t>(src, n, dst);
      return true;
    case DT_INT16:
      Convert<int16_t>(src, n, dst);
      return true;
    case DT_UINT16:
      Convert<uint16_t>(src, n, dst);
      return true;
    case DT_INT32:
      Convert<int32_t>(src, n, dst);
      return true;
    case DT_UINT32:
      Convert<uint32_t>(src, n, dst);
      return true;
    case DT_INT64:
      Convert<int64_t>(src, n, dst);
      return true;
    case DT_UINT64:
      Convert<uint64_t>(src, n, dst);
      return true;
    case DT_FLOAT32:
      Convert<float>(src, n, dst);
      return true;
    case DT_FLOAT64:
      Convert<double>(src, n, dst);
      return true;
    case DT_FLOAT128:
      // Stored as the machine's long double in 16 bytes.
      if (sizeof(long double) != 16) return false;
      Convert<long double>(src, n, dst);
      return true;
    default:
      return false;
  }
}

bool KnownType(int datatype) {
  double d;
  const unsigned char zero[16] = {};
  return ConvertVoxels(datatype, zero, 1, &d);
}

std::string Describe(const std::string& file, const std::string& problem) {
  return file + ": " + problem;
}

// True when name ends in ending.
bool EndsWith(const std::string& name, const char* ending) {
  const size_t n = std::strlen(ending);
  return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
}

// A name typed as a NIfTI file (vol.nii, vol.nii.gz) is one whatever it
// leads to, so that its problems are told as those of a NIfTI file.
bool NamedNifti(const std::string& name) {
  return EndsWith(name, ".nii") || EndsWith(name, ".nii.gz");
}

// Why the name a user typed leads to no header file: the system's reason
// for the name itself, or that it is no regular file.
std::string MissingHeader(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0)
    return Describe(name,
                    std::string("cannot be opened: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Describe(name, "a folder, not a file");
  if (!S_ISREG(st.st_mode)) return Describe(name, ovrel::kNotRegularFile);
  return Describe(name, "no NIfTI header file found");
}

// The header fields that the library would repair or refuse without a
// reason, checked in the file's own bytes; "" when they are sound.
std::string HeaderProblem(const RawHeader& h, int64_t headerSize) {
  const int64_t count = h.dims[0];
  if (count < 1 || count > 7)
    return "its dimension count (dim[0]) is " + std::to_string(count) +
           ", not 1 to 7";
  for (int64_t i = 1; i <= count; ++i)
    if (h.dims[i] < 1)
      return "its size along dimension " + std::to_string(i) + " (dim[" +
             std::to_string(i) + "]) is " + std::to_string(h.dims[i]) +
             ", not 1 or more";
  if (!KnownType(h.datatype))
    return "voxel type " + std::to_string(h.datatype) + " (" +
           (nifti_datatype_is_valid(h.datatype, 0)
                ? nifti_datatype_string(h.datatype)
                : "unknown type") +
           ") is not supported (only real grey values are: no complex or "
           "RGB voxels)";
  const double offset = h.voxOffset;
  const double lowest = h.singleFile ? static_cast<double>(headerSize) : 0.0;
  if (!std::isfinite(offset) || offset != std::floor(offset) ||
      offset < lowest || offset > 9.0e18) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", offset);
    return std::string("its vox_offset (") + text + ") is not a byte offset " +
           (h.singleFile ? "past the header" : "into the image file");
  }
  // A slope of 0 or NaN (as some writers store "unscaled") means no
  // scaling; a set slope with an infinite slope or intercept would turn
  // every voxel into an infinity or NaN, where the library quietly drops
  // the intercept.
  if (std::isinf(h.slope) ||
      (h.slope != 0 && !std::isnan(h.slope) && std::isinf(h.inter))) {
    char text[96];
    std::snprintf(text, sizeof text, "its scl_slope and scl_inter (%g, %g)",
                  h.slope, h.inter);
    return std::string(text) + " are not finite numbers";
  }
  return "";
}

// More frames than this are refused before a Volume is made for each: a
// few compressed bytes can claim millions of one-voxel frames.
const int64_t kMaxFrames = 65535;

}  // namespace

bool IsNiftiVolume(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  if (NamedNifti(name)) return true;
  const std::string hdr = HeaderName(name);
  if (hdr.empty()) return false;
  if (NamedNifti(hdr)) return true;
  // A header with the NIfTI magic is NIfTI even when the library refuses
  // it, so that the reader can say why; one without is ANALYZE 7.5.
  RawHeader h;
  std::string problem;
  return ReadRawHeader(hdr, h, problem) && h.magic;
}

bool OpenNifti(const char* name, NiftiLayout& layout, NiftiGeometry& geometry,
               std::string& reason) {
  layout = NiftiLayout();
  geometry = NiftiGeometry();
  const std::string hdr = HeaderName(name);
  if (hdr.empty()) {
    reason = MissingHeader(name ? name : "");
    return false;
  }
  RawHeader raw;
  std::string problem;
  if (!ReadRawHeader(hdr, raw, problem)) {
    reason = Describe(hdr, problem);
    return false;
  }
  if (!raw.magic) {
    reason = Describe(hdr, "an ANALYZE 7.5 header, not NIfTI");
    return false;
  }
  const int64_t headerSize = raw.two ? 540 : 348;
  problem = HeaderProblem(raw, headerSize);
  if (!problem.empty()) {
    reason = Describe(hdr, problem);
    return false;
  }
  Image nim(ReadHeader(hdr));
  if (!nim) {
    reason = Describe(hdr, "not a readable NIfTI header");
    return false;
  }
  if (nim->nifti_type == NIFTI_FTYPE_ANALYZE) {
    reason = Describe(hdr, "an ANALYZE 7.5 header, not NIfTI");
    return false;
  }
  if (!nim->iname || !IsRegularFile(nim->iname)) {
    reason = Describe(hdr, std::string("its image file ") +
                               (nim->iname ? nim->iname : "") +
                               " is missing or not a regular file");
    return false;
  }
  if (!KnownType(nim->datatype) || nim->datatype != raw.datatype) {
    reason = Describe(hdr, std::string("voxel type ") +
                               nifti_datatype_string(nim->datatype) +
                               " is not supported (only real grey values "
                               "are: no complex or RGB voxels)");
    return false;
  }
  // Sizes: dim[1] to dim[dim[0]] as the header's own bytes hold them; the
  // fields beyond dim[0] are not the volume's and count as 1 (a 3-D volume
  // may leave dim[4] at 0, as dcm2niix does).  Every size from 1 to
  // INT_MAX, one frame's voxel count within a Volume's int, and nothing
  // beyond four dimensions.
  int64_t size[8];
  for (int64_t i = 1; i < 8; ++i) size[i] = i <= raw.dims[0] ? raw.dims[i] : 1;
  const int64_t nx = size[1], ny = size[2], nz = size[3], nt = size[4];
  for (int64_t d : {nx, ny, nz, nt})
    if (d < 1 || d > INT_MAX) {
      reason = Describe(hdr, "a dimension is below 1 or too large");
      return false;
    }
  if (size[5] > 1 || size[6] > 1 || size[7] > 1) {
    reason = Describe(hdr, "volumes of more than 4 dimensions are not read");
    return false;
  }
  if (nt > kMaxFrames) {
    reason =
        Describe(hdr, "it holds " + std::to_string(nt) + " frames; at most " +
                          std::to_string(kMaxFrames) + " are read");
    return false;
  }
  int64_t perFrame = 0, all = 0, bytes = 0;
  if (__builtin_mul_overflow(nx, ny, &perFrame) ||
      __builtin_mul_overflow(perFrame, nz, &perFrame) || perFrame > INT_MAX ||
      __builtin_mul_overflow(perFrame, nt, &all) ||
      __builtin_mul_overflow(all, static_cast<int64_t>(nim->nbyper), &bytes) ||
      all != nim->nvox) {
    reason = Describe(hdr, "the header's sizes are too large");
    return false;
  }
  // An uncompressed image file must hold every voxel.  A compressed one
  // can hold at most 1032 bytes per byte (deflate's largest expansion):
  // a header claiming more is refused before its voxels are allocated.
  const std::string iname = nim->iname;
  const bool gz = EndsWith(iname, ".gz");
  const int64_t offset = static_cast<int64_t>(raw.voxOffset);
  struct stat st;
  const int64_t fileSize =
      stat(iname.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  const int64_t kMaxExpansion = 1032;
  if (fileSize < 0 ||
      (!gz && (offset > fileSize || fileSize - offset < bytes)) ||
      (gz && (fileSize > INT64_MAX / kMaxExpansion ||
              fileSize * kMaxExpansion < offset ||
              fileSize * kMaxExpansion - offset < bytes))) {
    reason = Describe(iname,
                      "the image file is shorter than its header "
                      "says");
    return false;
  }
  layout.header = hdr;
  layout.image = iname;
  layout.gz = gz;
  layout.offset = offset;
  layout.datatype = nim->datatype;
  layout.bytesPerVoxel = nim->nbyper;
  const uint16_t one = 1;
  const bool hostBigEndian = *reinterpret_cast<const unsigned char*>(&one) == 0;
  layout.swapSize =
      raw.bigEndian != hostBigEndian && nim->swapsize > 1 ? nim->swapsize : 0;
  layout.nx = static_cast<int>(nx);
  layout.ny = static_cast<int>(ny);
  layout.nz = static_cast<int>(nz);
  layout.frames = static_cast<int>(nt);
  // The scaling as the header stores it (an unset intercept is 0).
  layout.scaled = raw.slope != 0 && std::isfinite(raw.slope);
  layout.slope = raw.slope;
  layout.inter = std::isnan(raw.inter) ? 0.0 : raw.inter;
  layout.dx = nim->dx;
  layout.dy = nim->dy;
  layout.dz = nim->dz;

  const nifti_dmat44* m = nullptr;
  if (nim->sform_code > 0) {
    m = &nim->sto_xyz;
    geometry.source = "sform";
  } else if (nim->qform_code > 0) {
    m = &nim->qto_xyz;
    geometry.source = "qform";
  }
  if (m) {
    geometry.known = true;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) geometry.toRas[r][c] = m->m[r][c];
  }
  return true;
}

void ConvertNiftiVoxels(const NiftiLayout& layout, char* raw, size_t count,
                        double* out) {
  if (layout.swapSize > 1) nifti_swap_Nbytes(count, layout.swapSize, raw);
  ConvertVoxels(layout.datatype, raw, count, out);
  // An intercept of 0 is not added: -0.0 + 0.0 would be +0.0, and a value
  // that is written back as it was read must keep its sign.
  if (layout.scaled && layout.inter != 0)
    for (size_t i = 0; i < count; ++i)
      out[i] = out[i] * layout.slope + layout.inter;
  else if (layout.scaled && layout.slope != 1)
    for (size_t i = 0; i < count; ++i) out[i] *= layout.slope;
}

Volume* ReadNifti(const char* name, int& frames, NiftiGeometry& geometry,
                  std::string& reason) {
  frames = 0;
  NiftiLayout layout;
  if (!OpenNifti(name, layout, geometry, reason)) return nullptr;
  const int64_t perFrame =
      static_cast<int64_t>(layout.nx) * layout.ny * layout.nz;
  const int64_t nt = layout.frames;
  // The voxels are read here rather than by the library, which writes NaN
  // and infinite float voxels as 0 without a word and does not check a
  // compressed stream's integrity; NiftiVoxels reads a compressed stream
  // through to its end with the last frame.
  std::string problem;
  NiftiVoxels voxels;
  if (!voxels.Open(layout, problem)) {
    reason = Describe(layout.image, problem);
    return nullptr;
  }
  std::unique_ptr<Volume[]> volumes(new Volume[nt]);
  for (int64_t t = 0; t < nt; ++t) {
    Volume& v = volumes[t];
    try {
      v.InitMemory(layout.nx, layout.ny, layout.nz);
    } catch (const std::bad_alloc&) {
      reason = Describe(layout.image, "the voxels do not fit in memory");
      return nullptr;
    }
    if (!voxels.Read(t * perFrame, perFrame, v.data, problem)) {
      reason = Describe(layout.image, problem);
      return nullptr;
    }
    v.dx = layout.dx;
    v.dy = layout.dy;
    v.dz = layout.dz;
    v.hasVoxelSize = true;
  }
  frames = static_cast<int>(nt);
  return volumes.release();
}

NiftiVoxels::~NiftiVoxels() { Close(); }

void NiftiVoxels::Close() {
  if (gz_ != nullptr) gzclose_r(static_cast<gzFile>(gz_));
  gz_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool NiftiVoxels::Open(const NiftiLayout& layout, std::string& problem) {
  Close();
  layout_ = layout;
  next_ = 0;
  total_ =
      static_cast<int64_t>(layout.nx) * layout.ny * layout.nz * layout.frames;
  std::string why;
  fd_ = ovrel::OpenRegularFd(layout.image.c_str(), &why);
  if (fd_ < 0) {
    problem = "cannot be opened: " + why;
    return false;
  }
  if (!layout.gz) return true;
  gzFile file = gzdopen(fd_, "rb");
  if (file == nullptr) {
    Close();
    problem = "cannot be opened as a compressed file";
    return false;
  }
  fd_ = -1;  // the stream owns it now
  gz_ = file;
  gzbuffer(file, 1 << 17);
  // Skip to the voxels by reading: a seek in a compressed stream reads too.
  char scratch[1 << 16];
  int64_t skipped = 0;
  while (skipped < layout.offset) {
    const int n = gzread(file, scratch,
                         static_cast<unsigned>(std::min<int64_t>(
                             layout.offset - skipped, sizeof scratch)));
    if (n <= 0) {
      problem = StreamProblem("the image file is shorter than its header says");
      return false;
    }
    skipped += n;
  }
  return true;
}

std::string NiftiVoxels::StreamProblem(const char* fallback) const {
  int code = Z_OK;
  const char* text = gzerror(static_cast<gzFile>(gz_), &code);
  if (code != Z_OK && text && *text)
    return std::string("the compressed data are damaged (") + text + ")";
  return fallback;
}

bool NiftiVoxels::Read(int64_t first, int64_t count, double* out,
                       std::string& problem) {
  if (first < 0 || count < 0 || first > total_ || count > total_ - first ||
      (fd_ < 0 && gz_ == nullptr)) {
    problem = "voxels out of range were asked for";
    return false;
  }
  const size_t width = static_cast<size_t>(layout_.bytesPerVoxel);
  const int64_t bytes = count * static_cast<int64_t>(width);
  std::vector<char> raw;
  try {
    raw.resize(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    problem = "the voxels do not fit in memory";
    return false;
  }
  if (gz_ == nullptr) {
    const int64_t at = layout_.offset + first * static_cast<int64_t>(width);
    std::string why;
    if (!ovrel::ReadAt(fd_, raw.data(), static_cast<size_t>(bytes),
                       static_cast<off_t>(at), why)) {
      problem = why.empty() ? "the image file is shorter than its header says"
                            : "cannot be read: " + why;
      return false;
    }
    ConvertNiftiVoxels(layout_, raw.data(), static_cast<size_t>(count), out);
    return true;
  }
  if (first != next_) {
    problem = "a compressed file is read in order only";
    return false;
  }
  gzFile file = static_cast<gzFile>(gz_);
  int64_t done = 0;
  while (done < bytes) {
    const int n = gzread(file, raw.data() + done,
                         static_cast<unsigned>(std::min<int64_t>(
                             bytes - done, int64_t{1} << 30)));
    if (n <= 0) {
      problem = StreamProblem("the image file is shorter than its header says");
      return false;
    }
    done += n;
  }
  next_ = first + count;
  if (next_ == total_ && !Finish(problem)) return false;
  ConvertNiftiVoxels(layout_, raw.data(), static_cast<size_t>(count), out);
  return true;
}

bool NiftiVoxels::Finish(std::string& problem) {
  if (gz_ == nullptr) return true;
  gzFile file = static_cast<gzFile>(gz_);
  // The rest of the stream, read only for its check: the voxels not read
  // and at most kTrailingSlack bytes after them.  A stream that inflates
  // to more than the header counts is refused as soon as it does, not
  // read to its end (gigabytes of zeros compress to a few megabytes).
  const int64_t voxelsLeft =
      (total_ - next_) * static_cast<int64_t>(layout_.bytesPerVoxel);
  const int64_t allowed = voxelsLeft + kTrailingSlack;
  int64_t read = 0;
  char scratch[1 << 16];
  for (;;) {
    const int n = gzread(file, scratch, sizeof scratch);
    if (n == 0) break;
    if (n < 0) {
      problem = StreamProblem("the compressed data are damaged");
      return false;
    }
    read += n;
    if (read > allowed) {
      problem = "the compressed data go on for more than " +
                std::to_string(kTrailingSlack >> 10) +
                " KiB past the voxels its header counts";
      return false;
    }
  }
  int code = Z_OK;
  gzerror(file, &code);
  const int closed = gzclose_r(file);
  gz_ = nullptr;
  if (code != Z_OK || closed != Z_OK) {
    problem =
        "the compressed data are damaged (the stream ends early or "
        "fails its check)";
    return false;
  }
  next_ = total_;
  return true;
}
