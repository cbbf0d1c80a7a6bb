#include "ovrel/ovrelnifti.h"

#include <nifti2_io.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// True when the header names from 1 to 7 dimensions (dim[0]) in the byte
// order that its size field gives.  The library copies dim[0] entries into
// a fixed array of 8 when it converts a NIfTI-2 header, so a header that
// lies about its dimension count is refused before the library sees it.
bool DimensionCountFits(const std::string& hdr) {
  unsigned char head[540];
  znzFile file = znzopen(hdr.c_str(), "rb", nifti_is_gzfile(hdr.c_str()));
  if (znz_isnull(file)) return false;
  const size_t got = znzread(head, 1, sizeof head, file);
  znzclose(file);
  if (got < 4) return false;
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
  // Little-endian reading first; swap means the file is big-endian.
  for (bool bigEndian : {false, true}) {
    const int64_t size = read(0, 4, bigEndian);
    if (size != 348 && size != 540) continue;
    const bool two = size == 540;
    if (got < static_cast<size_t>(two ? 24 : 42)) return false;
    const int64_t dims = read(two ? 16 : 40, two ? 8 : 2, bigEndian);
    // dim[0] must be 1 to 7 in the byte order of the size field.  The
    // library picks its order by dim[0] and checks the size in that order:
    // a header whose two fields disagree sends its reader into endless
    // recursion, and no valid file has them disagree.
    return dims >= 1 && dims <= 7;
  }
  // No known header size: the library refuses it on its own.
  return true;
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

}  // namespace

bool IsNiftiVolume(const char* name) {
  const std::string hdr = HeaderName(name);
  if (hdr.empty()) return false;
  // The library tells the header versions apart (is_nifti_file knows only
  // NIfTI-1); an ANALYZE header reads as type 0.
  Image nim(ReadHeader(hdr));
  return nim && nim->nifti_type != NIFTI_FTYPE_ANALYZE;
}

Volume* ReadNifti(const char* name, int& frames, NiftiGeometry& geometry,
                  std::string& reason) {
  frames = 0;
  geometry = NiftiGeometry();
  const std::string hdr = HeaderName(name);
  if (hdr.empty()) {
    reason = std::string(name) + ": no NIfTI header file found";
    return nullptr;
  }
  if (!DimensionCountFits(hdr)) {
    reason = Describe(hdr, "its dimension count (dim[0]) is not 1 to 7");
    return nullptr;
  }
  Image nim(ReadHeader(hdr));
  if (!nim) {
    reason = Describe(hdr, "not a readable NIfTI header");
    return nullptr;
  }
  if (nim->nifti_type == NIFTI_FTYPE_ANALYZE) {
    reason = Describe(hdr, "an ANALYZE 7.5 header, not NIfTI");
    return nullptr;
  }
  if (!nim->iname || !IsRegularFile(nim->iname)) {
    reason = Describe(hdr, std::string("its image file ") +
                               (nim->iname ? nim->iname : "") +
                               " is missing or not a regular file");
    return nullptr;
  }
  if (!KnownType(nim->datatype)) {
    reason = Describe(hdr, std::string("voxel type ") +
                               nifti_datatype_string(nim->datatype) +
                               " is not supported (only real grey values "
                               "are: no complex or RGB voxels)");
    return nullptr;
  }
  // Sizes: every dimension from 1 to INT_MAX, one frame's voxel count
  // within a Volume's int, and nothing beyond four dimensions.
  const int64_t nx = nim->nx, ny = nim->ny, nz = nim->nz, nt = nim->nt;
  for (int64_t d : {nx, ny, nz, nt})
    if (d < 1 || d > INT_MAX) {
      reason = Describe(hdr, "a dimension is below 1 or too large");
      return nullptr;
    }
  if (nim->nu > 1 || nim->nv > 1 || nim->nw > 1) {
    reason = Describe(hdr, "volumes of more than 4 dimensions are not read");
    return nullptr;
  }
  int64_t perFrame = 0, all = 0, bytes = 0;
  if (__builtin_mul_overflow(nx, ny, &perFrame) ||
      __builtin_mul_overflow(perFrame, nz, &perFrame) || perFrame > INT_MAX ||
      __builtin_mul_overflow(perFrame, nt, &all) ||
      __builtin_mul_overflow(all, static_cast<int64_t>(nim->nbyper), &bytes) ||
      all != nim->nvox) {
    reason = Describe(hdr, "the header's sizes are too large");
    return nullptr;
  }
  // An uncompressed image file must hold every voxel.  A compressed one
  // can hold at most 1032 bytes per byte (deflate's largest expansion):
  // a header claiming more would have the library allocate its whole
  // image before the short read shows.
  const std::string iname = nim->iname;
  const bool gz =
      iname.size() > 3 && iname.compare(iname.size() - 3, 3, ".gz") == 0;
  struct stat st;
  const int64_t fileSize =
      stat(iname.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  const int64_t kMaxExpansion = 1032;
  if (fileSize < 0 || nim->iname_offset < 0 ||
      (!gz && fileSize - nim->iname_offset < bytes) ||
      (gz && (fileSize > INT64_MAX / kMaxExpansion ||
              fileSize * kMaxExpansion - nim->iname_offset < bytes))) {
    reason = Describe(iname,
                      "the image file is shorter than its header "
                      "says");
    return nullptr;
  }
  if (nifti_image_load(nim.get()) != 0 || !nim->data) {
    reason = Describe(iname,
                      "the voxels cannot be read (short or damaged "
                      "file)");
    return nullptr;
  }

  const bool scaled = nim->scl_slope != 0 && std::isfinite(nim->scl_slope) &&
                      std::isfinite(nim->scl_inter);
  std::unique_ptr<Volume[]> volumes(new Volume[nt]);
  const size_t frameBytes = static_cast<size_t>(perFrame) * nim->nbyper;
  for (int64_t t = 0; t < nt; ++t) {
    Volume& v = volumes[t];
    v.InitMemory(static_cast<int>(nx), static_cast<int>(ny),
                 static_cast<int>(nz));
    ConvertVoxels(nim->datatype,
                  static_cast<const char*>(nim->data) + t * frameBytes,
                  static_cast<size_t>(perFrame), v.data);
    if (scaled)
      for (int64_t i = 0; i < perFrame; ++i)
        v.data[i] = v.data[i] * nim->scl_slope + nim->scl_inter;
    v.dx = nim->dx;
    v.dy = nim->dy;
    v.dz = nim->dz;
    v.hasVoxelSize = true;
  }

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
  frames = static_cast<int>(nt);
  return volumes.release();
}
