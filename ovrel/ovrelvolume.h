// Volume: a 3-D image of doubles, voxel (x, y, z) at data[(z*ny + y)*nx + x],
// with its readers and writers for ANALYZE 7.5 and 4dfp files and its
// geometry and statistics.
#ifndef OVREL_OVRELVOLUME_H
#define OVREL_OVRELVOLUME_H

#include <cstdint>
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

  // --- Geometry and statistics -----------------------------------------
  // Operations that can be refused return false and leave their results
  // unchanged; each says when.

  // Swaps the two halves of every line along axis 1 = x, 2 = y, 3 = z
  // (for an odd length the last voxel stays); any other axis: no change.
  void Shift(int axis);
  // inverse[j] = the position of j in order[0..2]; a j missing from `order`
  // leaves inverse[j] as it was.
  static void Permute(int* order, int* inverse);
  // Nearest-neighbour re-gridding to round(n / factor) voxels per axis
  // (at least 1).  The voxel size, when known, is scaled by the sampling
  // step so that the volume keeps its physical extent.  False for a factor
  // that is not a positive finite number, an empty volume or a result
  // beyond a 32-bit voxel count.
  bool Resample(double factor);
  // Nearest-neighbour re-gridding to mx x my x mz, voxel size scaled as
  // above.  False for a dimension below 1, an empty volume or a result
  // beyond a 32-bit voxel count.
  bool Resample(int mx, int my, int mz);
  // A quarter turn of every slice: old (x, y, z) goes to (ny-1-y, x, z).
  void Rotate270();
  // Kernel-weighted sum around (x, y, z), the volume taken as 0 outside.
  // The kernel is not mirrored; an empty kernel or volume gives 0.
  double ConvolvePt(Volume& kernel, int x, int y, int z);
  // Columns k = 1..n: mean, sample variance and share of the voxels v with
  // ranges[k-1].lo < v <= ranges[k-1].hi (first matching range).  False and
  // `m` unchanged for n > 4 or n < 0.
  bool RangeStats(Matrix& m, Range1* ranges, int n);
  // Columns k = 1..n: weighted mean, standard deviation and weight share of
  // the voxels whose mask value equals labels[k-1].  False and `m`
  // unchanged when `mask` or `weights` holds fewer voxels than this volume
  // or n < 0.
  bool MaskStats(Matrix& m, Volume& mask, double* labels, int n,
                 Volume* weights);
  // Pearson correlation of the voxel values; 0 for different or zero voxel
  // counts and for a constant volume.
  double CorrCoeff(Volume& other);
  // `bins` x 1 counts, bin 1 centred on the smallest finite value and bin
  // `bins` on the largest.  NaN and infinite voxels are not counted.  False
  // for bins < 1.
  bool Hist(Matrix& h, int bins);
  // `bins` x `bins` counts, rows binned by this volume, columns by `other`,
  // each with its own range; pairs holding a NaN or infinity are not
  // counted.  False for bins < 1, a matrix beyond a 32-bit element count or
  // an `other` with fewer voxels.
  bool JointHist(Matrix& h, Volume& other, int bins);
  // (H(A) + H(B)) / H(A, B) from `bins`-bin histograms; -1e8 when the voxel
  // counts differ, the volumes are empty, no voxel pair is finite or
  // JointHist refuses `bins`.
  double NMI(Volume& other, int bins);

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

 private:
  // Replaces the voxels by m[0] x m[1] x m[2] voxels taken from the source
  // indices ix, iy, iz; the voxel size grows by `step` per axis.
  bool Regrid(const int* m, const int* ix, const int* iy, const int* iz,
              const double* step);
};

// Where the voxels of an ANALYZE 7.5 pair lie, once its header has been
// checked against its image file (OpenAnalyze).
struct AnalyzeLayout {
  std::string image;  // the .img file; voxels from its first byte
  int16_t datatype = 0;
  int width = 0;         // bytes per voxel
  bool swapped = false;  // stored in the other byte order
  int nx = 0, ny = 0, nz = 0;
  // What ReadAnalyze4D reports as the frame count (the header's dim[4]);
  // 1 when one frame was asked for.
  int frames = 0;
  Analyze header;
};

// The checks of Volume::ReadAnalyze (allFrames false: the first frame) or
// Volume::ReadAnalyze4D (true: every frame), with their messages on
// standard error, without reading a voxel.  False where those readers fail
// before reading.
bool OpenAnalyze(const char* name, bool allFrames, AnalyzeLayout& layout);

// Reads voxels first .. first + count - 1 (x fastest, then y, z and
// frames) of a checked pair as doubles, as the readers convert them.  Safe
// from several threads at once.  False, with the problem (no file name),
// when the file cannot be read.
bool ReadAnalyzeVoxels(const AnalyzeLayout& layout, int64_t first,
                       int64_t count, double* out, std::string& problem);

#endif
