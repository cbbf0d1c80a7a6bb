// gfc's results as DICOM objects (--dicom): the labels as one Segmentation
// and the gain field as one Parametric Map, laid on a reference series,
// and stored on an archive with --send.
#pragma once

#include <memory>
#include <string>

class Volume;
struct VolumeFile;
struct GfcSettings;

// The reference series of --dicom, loaded and checked against the input
// before the correction runs, so that a folder or a grid that cannot take
// the results fails before anything is computed or written.
class GfcReference {
 public:
  GfcReference();
  ~GfcReference();
  GfcReference(const GfcReference&) = delete;
  GfcReference& operator=(const GfcReference&) = delete;

  // Loads the series of settings.dicom (nothing without --dicom), finds its
  // frame, and matches the input's grid to it as slicegraft does: a NIfTI
  // input with an sform or qform by its header, other inputs plane by
  // plane.  False, with the error printed, when the folder, the series or
  // the grid is refused.
  bool Load(const GfcSettings& settings, const VolumeFile& input);

  // Writes the labels (when the run made them) as "<root>_seg.dcm/" and the
  // gain field as "<root>_bias.dcm/" (each "000_<SOP Instance UID>.dcm",
  // made when the object is ready), then stores them on the node of --send.
  // Nothing without --dicom.  False, with the error printed, when a write
  // or the sending fails.
  bool WriteObjects(const Volume& labels, const Volume& gain,
                    const std::string& root);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
