// MMath volume Fourier transforms: three passes of newmat's one-dimensional
// transforms, along x, then y, then z.
#include <algorithm>
#include <cstring>
#include <vector>

#include "newmatap.h"
#include "ovrel/ovrelmath.h"

namespace {

using Transform1D = void (*)(const ColumnVector&, const ColumnVector&,
                             ColumnVector&, ColumnVector&);

// Lines along y or z lie one row or one plane apart in memory.  Copying them
// one at a time reads a whole cache line for each voxel and, with strides of
// powers of two, evicts it before the next line could use it; so they are
// moved in blocks of neighbouring x positions, one strided sweep per block.
constexpr int kBlock = 8;

// Transforms in place the lines along `axis` (2 or 3) of the complex volume
// (re, im) at x = 0 .. xEnd - 1.
void PassYZ(Transform1D transform, Volume& re, Volume& im, int axis, int xEnd) {
  const int n = axis == 2 ? re.ny : re.nz;
  const long stride = axis == 2 ? re.nx : static_cast<long>(re.nx) * re.ny;
  const int outer = axis == 2 ? re.nz : re.ny;
  const long outerStep =
      axis == 2 ? static_cast<long>(re.nx) * re.ny : static_cast<long>(re.nx);
  // Line vectors for the whole call, reused by every block.
  std::vector<ColumnVector> lre(kBlock), lim(kBlock), fre(kBlock), fim(kBlock);
  for (int j = 0; j < kBlock; ++j) {
    lre[j].ReSize(n);
    lim[j].ReSize(n);
    fre[j].ReSize(n);
    fim[j].ReSize(n);
  }
  for (int o = 0; o < outer; ++o)
    for (int x0 = 0; x0 < xEnd; x0 += kBlock) {
      const int b = std::min(kBlock, xEnd - x0);
      const long base = o * outerStep + x0;
      for (int k = 0; k < n; ++k) {
        const double* pr = re.data + base + k * stride;
        const double* pi = im.data + base + k * stride;
        for (int j = 0; j < b; ++j) {
          lre[j].Store()[k] = pr[j];
          lim[j].Store()[k] = pi[j];
        }
      }
      for (int j = 0; j < b; ++j) transform(lre[j], lim[j], fre[j], fim[j]);
      for (int k = 0; k < n; ++k) {
        double* pr = re.data + base + k * stride;
        double* pi = im.data + base + k * stride;
        for (int j = 0; j < b; ++j) {
          pr[j] = fre[j].Store()[k];
          pi[j] = fim[j].Store()[k];
        }
      }
    }
}

}  // namespace

// The input is real, so its transform is conjugate-symmetric:
// F(x, y, z) = conj F(nx - x, ny - y, nz - z) (indices modulo the lengths).
// Two real rows go through one complex transform and are separated again,
// only x = 0 .. nx/2 goes through the y and z passes, and the other half is
// filled in from the symmetry.  That halves newmat's work, which is most of
// the cost; the values are those of the three full passes up to rounding.
bool MMath::FFT3(Volume& in, Volume& re, Volume& im) {
  if (&re == &im) return false;  // one volume cannot hold both parts
  const int nx = in.nx, ny = in.ny, nz = in.nz;
  // Sizing keeps the voxels of a volume that already has these dimensions,
  // so an output that is also the input is left intact.
  re.InitMemory(nx, ny, nz);
  im.InitMemory(nx, ny, nz);
  if (in.nvox <= 0) return true;
  const int half = nx / 2 + 1;  // x = 0 .. half - 1 carry the transform
  // (half <= nx for every nx >= 1)

  // x pass: rows r and r + 1 as the real and imaginary part of one line.
  const long rows = static_cast<long>(ny) * nz;
  ColumnVector a(nx), b(nx), za(nx), zb(nx);
  for (long r = 0; r < rows; r += 2) {
    const bool pair = r + 1 < rows;
    std::memcpy(a.Store(), in.data + r * nx, sizeof(double) * nx);
    if (pair)
      std::memcpy(b.Store(), in.data + (r + 1) * nx, sizeof(double) * nx);
    else
      b = 0.0;
    NEWMAT::FFT(a, b, za, zb);
    const double* zr = za.Store();
    const double* zi = zb.Store();
    double* ra = re.data + r * nx;
    double* ia = im.data + r * nx;
    for (int k = 0; k < half; ++k) {
      const int m = k == 0 ? 0 : nx - k;
      // A = (Z[k] + conj Z[m]) / 2 and B = (Z[k] - conj Z[m]) / 2i.
      ra[k] = (zr[k] + zr[m]) * 0.5;
      ia[k] = (zi[k] - zi[m]) * 0.5;
      if (pair) {
        ra[nx + k] = (zi[k] + zi[m]) * 0.5;
        ia[nx + k] = (zr[m] - zr[k]) * 0.5;
      }
    }
  }
  if (ny > 1) PassYZ(NEWMAT::FFT, re, im, 2, half);
  if (nz > 1) PassYZ(NEWMAT::FFT, re, im, 3, half);

  // The rest of every row from its mirror row.
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y) {
      const long row = (static_cast<long>(z) * ny + y) * nx;
      const long mirror =
          (static_cast<long>((nz - z) % nz) * ny + (ny - y) % ny) * nx;
      for (int x = half; x < nx; ++x) {
        re.data[row + x] = re.data[mirror + nx - x];
        im.data[row + x] = -im.data[mirror + nx - x];
      }
    }
  return true;
}

bool MMath::IFFT3(Volume& re, Volume& im, Volume& outRe, Volume& outIm) {
  if (im.nx != re.nx || im.ny != re.ny || im.nz != re.nz || &outRe == &outIm)
    return false;
  const int nx = re.nx, ny = re.ny, nz = re.nz;
  outRe.InitMemory(nx, ny, nz);
  outIm.InitMemory(nx, ny, nz);
  if (re.nvox <= 0) return true;
  // x pass from the inputs into the outputs; each row is copied out before
  // its result is stored, so an output may also be an input.
  ColumnVector a(nx), b(nx), za(nx), zb(nx);
  for (long r = 0; r < static_cast<long>(ny) * nz; ++r) {
    std::memcpy(a.Store(), re.data + r * nx, sizeof(double) * nx);
    std::memcpy(b.Store(), im.data + r * nx, sizeof(double) * nx);
    NEWMAT::FFTI(a, b, za, zb);
    std::memcpy(outRe.data + r * nx, za.Store(), sizeof(double) * nx);
    std::memcpy(outIm.data + r * nx, zb.Store(), sizeof(double) * nx);
  }
  // A length-1 transform is the identity.
  if (ny > 1) PassYZ(NEWMAT::FFTI, outRe, outIm, 2, nx);
  if (nz > 1) PassYZ(NEWMAT::FFTI, outRe, outIm, 3, nx);
  return true;
}
