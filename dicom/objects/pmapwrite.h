// Real-valued volumes as DICOM Parametric Map objects: 32-bit or 64-bit
// float frames with a Real World Value Mapping, laid on the slices of a
// reference frame.
#ifndef DICOM_PMAPWRITE_H
#define DICOM_PMAPWRITE_H

#include <string>

#include "dicom/objects/multiframe.h"
#include "ovrel/OvrelArray.h"

class DcmFileFormat;
class Volume;

namespace dcmlib {

// How the map's values are described and stored.
struct PmapOptions {
  // Measurement Units: a UCUM code ("ms", "mm2/s", "1"), optionally with
  // its meaning after a '^' ("mm2/s^square millimeter per second").  "1"
  // alone means "no units".
  std::string units = "1";
  // LUT Label of the mapping (at most 16 characters) and its explanation
  // (at most 64; "" : the label).
  std::string label = "Value";
  std::string explanation;
  bool float64 = false;  // 64-bit float pixels instead of 32-bit
};

// Checks the units and label of the options; "" or the problem.
std::string CheckPmapOptions(const PmapOptions& options);

// What MakeParametricMap made.
struct PmapResult {
  std::string path;
  int frames = 0;
  long notFinite = 0;  // NaN and infinite voxels, written as they are
};

// Makes the volume (plane z on slice z of the frame, x along the columns,
// y along the rows) into one Parametric Map object, encoded in `out` as
// the new file "<outDir>/000_<SOP Instance UID>.dcm" for EmitFile
// (dicom/emit.h), whose name `result.path` also holds: one frame
// per plane holding the voxels as floats, unchanged (32-bit pixels refuse
// a finite value that a 32-bit float cannot hold exactly), each frame with
// its slice's Plane Position and a Derivation Image item naming the slice;
// the Real World Value Mapping spans the finite values with slope 1 and
// intercept 0.  Patient, study and frame of reference come from the first
// slice; all slices used are listed as Referenced Series.  False, with the
// reason, when the values, the slices or the encoding fail.
bool MakeParametricMap(const char* outDir, OvrelArray<DcmFileFormat*>& frame,
                       const Volume& map, const PmapOptions& options,
                       const NewObjectInfo& info, PmapResult& result,
                       OutputFile& out, std::string& reason);

}  // namespace dcmlib

#endif  // DICOM_PMAPWRITE_H
