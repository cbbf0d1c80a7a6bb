// MMath volume Fourier transforms: three passes of newmat's one-dimensional
// transforms, along x, then y, then z.
#include "newmatap.h"
#include "ovrel/ovrelmath.h"

namespace {

using Transform1D = void (*)(const ColumnVector&, const ColumnVector&,
                             ColumnVector&, ColumnVector&);

// Transforms every line of (inRe, inIm) along `axis` into (outRe, outIm),
// which are already sized like the input.  A missing inIm stands for a zero
// imaginary part.  Each line is copied out before its result is stored, so
// the output may be the input.  Lines along neighbouring x are visited one
// after the other to keep the strided copies in cache.
void Pass(Transform1D transform, Volume& inRe, Volume* inIm, Volume& outRe,
          Volume& outIm, int axis) {
  const int n = axis == 1 ? inRe.nx : axis == 2 ? inRe.ny : inRe.nz;
  ColumnVector re(n), im(n), fre(n), fim(n);
  im = 0.0;
  auto line = [&](int x, int y, int z) {
    inRe.Get1D(re.Store(), x, y, z, axis);
    if (inIm) inIm->Get1D(im.Store(), x, y, z, axis);
    transform(re, im, fre, fim);
    outRe.Set1D(fre.Store(), x, y, z, axis);
    outIm.Set1D(fim.Store(), x, y, z, axis);
  };
  if (axis == 1) {
    for (int z = 0; z < inRe.nz; ++z)
      for (int y = 0; y < inRe.ny; ++y) line(0, y, z);
  } else if (axis == 2) {
    for (int z = 0; z < inRe.nz; ++z)
      for (int x = 0; x < inRe.nx; ++x) line(x, 0, z);
  } else {
    for (int y = 0; y < inRe.ny; ++y)
      for (int x = 0; x < inRe.nx; ++x) line(x, y, 0);
  }
}

// The x pass from the input into the outputs, then the y and z passes in
// place on the outputs; a length-1 axis is the identity and is skipped.
void Transform3(Transform1D transform, Volume& inRe, Volume* inIm,
                Volume& outRe, Volume& outIm) {
  const int nx = inRe.nx, ny = inRe.ny, nz = inRe.nz;
  // Sizing keeps the voxels of a volume that already has these dimensions,
  // so an output that is also an input is left intact.
  outRe.InitMemory(nx, ny, nz);
  outIm.InitMemory(nx, ny, nz);
  if (inRe.nvox <= 0) return;
  Pass(transform, inRe, inIm, outRe, outIm, 1);
  if (ny > 1) Pass(transform, outRe, &outIm, outRe, outIm, 2);
  if (nz > 1) Pass(transform, outRe, &outIm, outRe, outIm, 3);
}

}  // namespace

bool MMath::FFT3(Volume& in, Volume& re, Volume& im) {
  if (&re == &im) return false;  // one volume cannot hold both parts
  Transform3(NEWMAT::FFT, in, nullptr, re, im);
  return true;
}

bool MMath::IFFT3(Volume& re, Volume& im, Volume& outRe, Volume& outIm) {
  if (im.nx != re.nx || im.ny != re.ny || im.nz != re.nz || &outRe == &outIm)
    return false;
  Transform3(NEWMAT::FFTI, re, &im, outRe, outIm);
  return true;
}
