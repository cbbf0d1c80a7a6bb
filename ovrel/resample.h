// Sampling a volume at points between its voxels: nearest neighbour,
// trilinear, and cubic B-spline interpolation, each over a volume and a
// list of voxel coordinates (i, j, k, with voxel (0, 0, 0) at 0, 0, 0).
//
// A point is inside the volume when each of its coordinates lies within
// [0, n - 1] (the box of the voxel centres) or within kInsideTolerance of
// it; a point inside is sampled as if it lay on that box, a point outside
// gets 0 and is counted.  Linear and cubic weigh the voxels around the
// point; cubic works on the coefficients of the cubic B-spline that passes
// through every voxel (PrefilterCubic), with mirror boundaries (the voxels
// reflected about the first and the last voxel centre: ... c b | a b c ...),
// so that it gives every voxel's own value at its centre.
#ifndef OVREL_RESAMPLE_H
#define OVREL_RESAMPLE_H

#include <cstddef>
#include <string>

class Volume;

enum class Interpolation { kNearest, kLinear, kCubic };

// "nearest", "linear", "cubic".
const char* InterpolationName(Interpolation method);
// The method of a name above; false for any other.
bool ParseInterpolation(const std::string& name, Interpolation& method);

// How far, in voxels, a point may lie beyond the voxel centres' box and
// still count as inside: rounding in positions written as decimal text.
constexpr double kInsideTolerance = 1e-3;

// Whether the point (i, j, k) is inside the volume.
bool InsideVolume(const Volume& volume, const double* ijk);

// Samples `count` points (3 coordinates each, in `ijk`) into out[0 ..
// count - 1]; returns how many lay outside (written as 0).  Nearest takes
// the voxel whose centre is closest (halves upward); linear weighs the
// eight voxels around the point.
long SampleNearest(const Volume& volume, const double* ijk, size_t count,
                   double* out);
long SampleLinear(const Volume& volume, const double* ijk, size_t count,
                  double* out);

// Turns the voxels into the coefficients of the cubic B-spline that
// interpolates them, along each axis in turn, with mirror boundaries.
void PrefilterCubic(Volume& volume);
// Samples the cubic B-spline of the coefficients that PrefilterCubic made,
// over the 4 x 4 x 4 coefficients around each point (mirrored at the
// edges).
long SampleCubic(const Volume& coefficients, const double* ijk, size_t count,
                 double* out);

#endif  // OVREL_RESAMPLE_H
