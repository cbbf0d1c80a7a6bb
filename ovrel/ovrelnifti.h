// NIfTI-1 and NIfTI-2 volumes (.nii, .nii.gz, and .hdr/.img pairs that
// carry the NIfTI magic), read through the NIfTI C library into Volumes,
// together with the header's voxel-to-patient mapping.
#ifndef OVREL_OVRELNIFTI_H
#define OVREL_OVRELNIFTI_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ovrel/ovrelvolume.h"

// Where the voxels of a NIfTI volume lie in patient space.
struct NiftiGeometry {
  // False when the header has neither an sform nor a qform code, so the
  // voxels carry no position.
  bool known = false;
  // Voxel index (i, j, k, 1) to RAS+ millimetres: the sform when its code
  // is set, else the qform.
  double toRas[4][4] = {};
  // "sform" or "qform", or "" when not known.
  const char* source = "";
};

// True when `name`, as a user types it (vol.nii, vol.nii.gz, vol.hdr,
// vol.img or the root vol), leads to a regular header file with the NIfTI
// magic.  An ANALYZE 7.5 header (no magic) is not NIfTI.
bool IsNiftiVolume(const char* name);

// Reads every frame (4th dimension) of the NIfTI volume `name` as a new[]
// array of `frames` volumes (release with delete[]), each voxel through
// the header's scl_slope and scl_inter when the slope is set (neither 0
// nor NaN; an infinite slope or intercept is refused).  The sizes are
// dim[1] to dim[dim[0]]; the fields past dim[0] are not read.  Complex and
// RGB voxels, 5 or more dimensions and sizes that do not fit a Volume are
// refused.  On failure returns null and says why in `reason`; prints
// nothing.
Volume* ReadNifti(const char* name, int& frames, NiftiGeometry& geometry,
                  std::string& reason);

// Where and how the voxels of a NIfTI volume are stored, as OpenNifti
// finds them after checking the header against the image file.
struct NiftiLayout {
  std::string header;  // the header file
  std::string image;   // the file of the voxels (the header's own for .nii)
  bool gz = false;     // the image file is compressed
  int64_t offset = 0;  // byte offset of the first voxel in the image file
  int datatype = 0;
  int bytesPerVoxel = 0;
  int swapSize = 0;  // bytes to reverse per value, 0 in the machine's order
  int nx = 0, ny = 0, nz = 0, frames = 0;
  // The header's scl_slope and scl_inter, applied when `scaled`.
  bool scaled = false;
  double slope = 0, inter = 0;
  double dx = 0, dy = 0, dz = 0;
};

// Checks the header of the NIfTI volume `name` as ReadNifti does, without
// reading its voxels.  False, with the reason naming the file, when
// ReadNifti would refuse it before reading them.
bool OpenNifti(const char* name, NiftiLayout& layout, NiftiGeometry& geometry,
               std::string& reason);

// Converts `count` voxels as stored (`raw`, byte-swapped in place when the
// file's order is not the machine's) to doubles through the scaling.
void ConvertNiftiVoxels(const NiftiLayout& layout, char* raw, size_t count,
                        double* out);

// The voxels of an opened NIfTI volume, read a range at a time: a frame
// or a plane need not hold the others in memory.  An uncompressed file is
// read at any range, from several threads at once; a compressed one in
// consecutive ranges from the first voxel on, and the range that ends the
// image also reads the stream to its end, so that a damaged stream is an
// error.  Problems are said without the file's name.
class NiftiVoxels {
 public:
  NiftiVoxels() = default;
  ~NiftiVoxels();
  NiftiVoxels(const NiftiVoxels&) = delete;
  NiftiVoxels& operator=(const NiftiVoxels&) = delete;

  bool Open(const NiftiLayout& layout, std::string& problem);
  // Voxels first .. first + count - 1 in file order (x fastest, then y, z
  // and frames) into out, as doubles through the scaling.
  bool Read(int64_t first, int64_t count, double* out, std::string& problem);
  // A compressed file: reads the stream past the voxels not read to its
  // end, for its check; false when it holds more than kTrailingSlack
  // bytes after the voxels.  True at once for an uncompressed file.
  bool Finish(std::string& problem);
  // What a compressed file may hold after its voxels.
  static const int64_t kTrailingSlack = int64_t{1} << 20;

 private:
  void Close();
  std::string StreamProblem(const char* fallback) const;

  NiftiLayout layout_;
  int fd_ = -1;
  void* gz_ = nullptr;  // the zlib stream of a compressed file
  int64_t next_ = 0;    // compressed: the next voxel the stream gives
  int64_t total_ = 0;
};

#endif  // OVREL_OVRELNIFTI_H
