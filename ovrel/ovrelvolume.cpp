#include "ovrel/ovrelvolume.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ovrel/voxelbuffer.h"

using ovrel_internal::AllocateVoxels;

namespace {

// Truncates an index bound toward zero, kept within a range that cannot
// overflow an int.
int BoundToIndex(double v) {
  const double limit = static_cast<double>(INT_MAX / 2);
  if (!(v < limit)) return INT_MAX / 2;
  if (v < -limit) return -(INT_MAX / 2);
  return static_cast<int>(v);
}

// Where the line of voxels along `axis` (1 = x, 2 = y, 3 = z) through
// (x, y, z) lies in the buffer: its first index, the step between voxels and
// their number.  False for an empty volume, another axis, or a line outside
// the volume (the coordinate along the axis itself is ignored).
struct VoxelLine {
  long start;
  long stride;
  int count;
};

bool FindLine(const Volume& v, int x, int y, int z, int axis, VoxelLine& run) {
  if (!v.data) return false;
  const long plane = static_cast<long>(v.nx) * v.ny;
  switch (axis) {
    case 1:
      if (y < 0 || y >= v.ny || z < 0 || z >= v.nz) return false;
      run = {z * plane + static_cast<long>(y) * v.nx, 1, v.nx};
      return true;
    case 2:
      if (x < 0 || x >= v.nx || z < 0 || z >= v.nz) return false;
      run = {z * plane + x, v.nx, v.ny};
      return true;
    case 3:
      if (x < 0 || x >= v.nx || y < 0 || y >= v.ny) return false;
      run = {static_cast<long>(y) * v.nx + x, plane, v.nz};
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// Asks for transparent huge pages over the whole pages of a buffer of
// `bytes` bytes at p, when it spans at least two huge pages.
void AdviseHugePages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const size_t kHuge = size_t(2) << 20;
  if (p && bytes >= 2 * kHuge) {
    const uintptr_t page = 4096;
    const uintptr_t begin =
        (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
    if (end > begin)
      madvise(reinterpret_cast<void*>(begin), (end - begin) & ~(page - 1),
              MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

// Voxel buffers of large volumes are hundreds of megabytes that are filled
// right after allocation.  Asking for transparent huge pages turns the
// hundreds of thousands of page faults of a first fill into a few hundred,
// which on virtual machines is most of the cost of reading a volume.  The
// buffer stays an ordinary new[] array, released with delete[].
double* ovrel_internal::AllocateVoxels(size_t n, bool mayFail) {
  double* p = mayFail ? new (std::nothrow) double[n] : new double[n];
  AdviseHugePages(p, n * sizeof(double));
  return p;
}

// The pixel buffers of images written out are filled right after
// allocation too, and need no zeros first.
void* ovrel_internal::AllocateImageBytes(size_t bytes) {
  void* p = std::malloc(bytes > 0 ? bytes : 1);
  AdviseHugePages(p, bytes);
  return p;
}

// ---------------------------------------------------------------------------
// Core

Volume::Volume()
    : nvox(0),
      nx(0),
      ny(0),
      nz(0),
      dx(0),
      dy(0),
      dz(0),
      hasVoxelSize(false),
      data(nullptr) {}

Volume::~Volume() { delete[] data; }

void ovrel_internal::SizeVoxels(Volume& v, int nx, int ny, int nz) {
  if (nx == v.nx && ny == v.ny && nz == v.nz && v.data) return;
  if (nx < 0 || ny < 0 || nz < 0) throw std::bad_array_new_length();
  long long n = static_cast<long long>(nx) * ny * nz;
  if (n > INT_MAX) throw std::bad_array_new_length();
  v.nx = nx;
  v.ny = ny;
  v.nz = nz;
  if (n != v.nvox || !v.data) {
    delete[] v.data;
    v.data = nullptr;
    v.nvox = 0;
    v.data = AllocateVoxels(static_cast<size_t>(n), false);
    v.nvox = static_cast<int>(n);
  }
}

void Volume::InitMemory(int nx_, int ny_, int nz_) {
  if (nx_ == nx && ny_ == ny && nz_ == nz && data) return;
  ovrel_internal::SizeVoxels(*this, nx_, ny_, nz_);
  std::fill(data, data + nvox, 0.0);
}

Volume& Volume::operator=(const Volume& src) {
  if (this == &src) return *this;
  InitMemory(src.nx, src.ny, src.nz);
  if (src.nvox > 0)
    std::memcpy(data, src.data, sizeof(double) * static_cast<size_t>(src.nvox));
  nx = src.nx;
  ny = src.ny;
  nz = src.nz;
  dx = src.dx;
  dy = src.dy;
  dz = src.dz;
  hasVoxelSize = src.hasVoxelSize;
  return *this;
}

void Volume::Flip(int axis) {
  if (!data || nvox <= 0) return;
  const size_t sx = static_cast<size_t>(nx), sy = static_cast<size_t>(ny),
               sz = static_cast<size_t>(nz);
  const size_t plane = sx * sy;
  switch (axis) {
    case 1:
      for (size_t row = 0; row < sy * sz; ++row)
        std::reverse(data + row * sx, data + row * sx + sx);
      break;
    case 2:
      for (size_t z = 0; z < sz; ++z) {
        double* s = data + z * plane;
        for (size_t k = 0; k < sy / 2; ++k)
          std::swap_ranges(s + k * sx, s + k * sx + sx, s + (sy - 1 - k) * sx);
      }
      break;
    case 3:
      for (size_t k = 0; k < sz / 2; ++k)
        std::swap_ranges(data + k * plane, data + k * plane + plane,
                         data + (sz - 1 - k) * plane);
      break;
    default:
      break;
  }
}

void Volume::Stats(Matrix& m) {
  m.ReSize(2, 2);
  if (!data || nvox <= 0) {
    // An empty volume has no range; report zeros rather than read nothing.
    m(1, 1) = 0;
    m(1, 2) = 0;
    m(2, 1) = 0;
    m(2, 2) = 0;
    return;
  }
  double lo = data[0], hi = data[0];
  int ilo = 0, ihi = 0;
  for (int i = 1; i < nvox; ++i) {
    double v = data[i];
    if (v < lo) {
      lo = v;
      ilo = i;
    }
    if (v > hi) {
      hi = v;
      ihi = i;
    }
  }
  m(1, 1) = lo;
  m(1, 2) = ilo;
  m(2, 1) = hi;
  m(2, 2) = ihi;
}

void Volume::Get1D(double* line, int x, int y, int z, int axis) {
  VoxelLine run;
  if (!FindLine(*this, x, y, z, axis, run)) return;
  const double* src = data + run.start;
  if (run.stride == 1) {
    std::memcpy(line, src, sizeof(double) * run.count);
  } else {
    for (int k = 0; k < run.count; ++k) line[k] = src[k * run.stride];
  }
}

void Volume::Set1D(double* line, int x, int y, int z, int axis) {
  VoxelLine run;
  if (!FindLine(*this, x, y, z, axis, run)) return;
  double* dst = data + run.start;
  if (run.stride == 1) {
    std::memcpy(dst, line, sizeof(double) * run.count);
  } else {
    for (int k = 0; k < run.count; ++k) dst[k * run.stride] = line[k];
  }
}

void Volume::InitRange(Range3& r) {
  Range1* axes[3] = {&r.x, &r.y, &r.z};
  const int len[3] = {nx, ny, nz};
  for (int a = 0; a < 3; ++a) {
    Range1& q = *axes[a];
    if (!(q.lo > -1.0 && q.hi > -1.0)) {
      q.lo = 0;
      q.hi = len[a] > 0 ? len[a] - 1 : 0;
    }
  }
}

void Volume::SubVolume(Volume& dst, Range3& r) {
  if (&dst == this) {
    // Extracting into itself: build the box aside, then take it over.
    Volume tmp;
    tmp.dx = dx;
    tmp.dy = dy;
    tmp.dz = dz;
    tmp.hasVoxelSize = hasVoxelSize;
    SubVolume(tmp, r);
    *this = tmp;
    return;
  }
  InitRange(r);
  const Range1* axes[3] = {&r.x, &r.y, &r.z};
  int first[3], ext[3];
  for (int a = 0; a < 3; ++a) {
    first[a] = BoundToIndex(axes[a]->lo + 0.5);
    int last = BoundToIndex(axes[a]->hi + 0.5);
    ext[a] = last < first[a] ? 0 : last - first[a] + 1;
  }
  dst.InitMemory(ext[0], ext[1], ext[2]);
  // Only the part of the box that lies inside this volume is copied; the
  // rest of the destination stays 0.
  const int len[3] = {nx, ny, nz};
  int lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max(first[a], 0);
    hi[a] = std::min(first[a] + ext[a], len[a]);  // exclusive
  }
  if (data && dst.data) {
    for (int z = lo[2]; z < hi[2]; ++z)
      for (int y = lo[1]; y < hi[1]; ++y) {
        const double* s = data + (static_cast<long>(z) * ny + y) * nx;
        double* d = dst.data + (static_cast<long>(z - first[2]) * dst.ny +
                                (y - first[1])) *
                                   dst.nx;
        for (int x = lo[0]; x < hi[0]; ++x) d[x - first[0]] = s[x];
      }
  }
  if (!dst.hasVoxelSize) {
    dst.dx = dx;
    dst.dy = dy;
    dst.dz = dz;
    dst.hasVoxelSize = true;
  }
}

void Volume::Swap4(char* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}
