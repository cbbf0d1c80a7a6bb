// NIfTI-1 and NIfTI-2 volumes (.nii, .nii.gz, and .hdr/.img pairs that
// carry the NIfTI magic), read through the NIfTI C library into Volumes,
// together with the header's voxel-to-patient mapping.
#ifndef OVREL_OVRELNIFTI_H
#define OVREL_OVRELNIFTI_H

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
// nor NaN; an infinite slope or intercept is refused).  Complex and
// RGB voxels, 5 or more dimensions and sizes that do not fit a Volume are
// refused.  On failure returns null and says why in `reason`; prints
// nothing.
Volume* ReadNifti(const char* name, int& frames, NiftiGeometry& geometry,
                  std::string& reason);

#endif  // OVREL_OVRELNIFTI_H
