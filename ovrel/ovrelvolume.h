// Volume: a 3-D image of doubles, voxel (x, y, z) at data[(z*ny + y)*nx + x],
// with its readers and writers for ANALYZE 7.5 and 4dfp files.
#ifndef OVREL_OVRELVOLUME_H
#define OVREL_OVRELVOLUME_H

#include <string>

#include "newmat.h"
#include "ovrel/TRX/Getifh.h"
#include "ovrel/ovrelanalyze.h"

using NEWMAT::Matrix;

// A pair of bounds.  As an index range, a bound of -1 or below means "not set".
struct Range1 {
  double lo;
  double hi;
};

// Ranges along x, y and z.
struct Range3 {
  Range1 x;
  Range1 y;
  Range1 z;
};

class Volume {
 public:
  int nvox;  // nx*ny*nz once sized, 0 when empty
  int nx;
  int ny;
  int nz;
  double dx;  // voxel size in mm, valid when hasVoxelSize
  double dy;
  double dz;
  bool hasVoxelSize;
  double* data;  // nvox voxels, owned

  Volume();
  ~Volume();
  // Volumes are never copied by construction; assignment copies deeply.
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume& src);

  // Sizes the buffer to nx*ny*nz voxels, all 0.  Same dimensions as now:
  // nothing changes.  Same voxel count: the buffer is kept.  A negative
  // dimension or a voxel count beyond a 32-bit count throws
  // std::bad_array_new_length before anything is changed.
  void InitMemory(int nx, int ny, int nz);

  // Fills the volume from a raw voxel buffer described by `hdr`: the whole
  // volume (sized from dim[1..3]) when slice < 0, else the one slice `slice`
  // of a volume already sized to dim[1] x dim[2].
  void InitMemory(Analyze& hdr, void* pixels, int slice);

  void Flip(int axis);  // 1 = x, 2 = y, 3 = z
  void Stats(
      Matrix& m);  // m(1,1) min, m(1,2) its index, m(2,1) max, m(2,2) its index
  void Get1D(double* line, int x, int y, int z, int axis);
  void Set1D(double* line, int x, int y, int z, int axis);
  void InitRange(Range3& r);
  void SubVolume(Volume& dst, Range3& r);
  static void Swap4(char* p);

  // --- File input and output -------------------------------------------
  // Readers leave the voxel size alone; they fail (false or null, with a
  // message on standard error for a bad header, a short image file or an
  // over-long name) before allocating anything.

  bool ReadAnalyze(const char* name);
  // Every frame of a 4-D Analyze pair: a new[] array of `frames` volumes
  // (release with delete[]) or null.
  static Volume* ReadAnalyze4D(const char* name, int& frames);
  // The numbered series root + frame number (at least `digits` digits,
  // zero-padded) + ".img", from number 1 up to the first missing file.
  static Volume* ReadAnalyze4D(const char* root, int digits, int& frames);
  bool Read4dfp(const char* root, IFH& ifh);
  // nz matrices of ny rows x nx columns, element (r, c) = voxel (c-1, r-1, z).
  Matrix* GetSlices();

  bool WriteAnalyze(const char* name, bool swap);
  static bool WriteAnalyze4D(Volume* frames, int count, std::string root,
                             bool asDouble);
  bool Write4dfp(const char* root, const char* program, IFH& ifh,
                 const char* suffix);
};

#endif
