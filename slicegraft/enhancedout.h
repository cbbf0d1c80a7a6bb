// An enhanced multi-frame reference written back as one new object with
// its frames replaced from the volume.
#pragma once

#include <string>
#include <vector>

#include "dicom/emit.h"
#include "ovrel/OvrelArray.h"
#include "slicegraft/savedcm.h"

class DcmFileFormat;
class Volume;

// How one frame of the volume goes into the object.
struct EnhancedFrameWrite {
  std::vector<double> slope, intercept;  // per plane: voxel to stored value
  const FrameRange* derived = nullptr;   // the frame's range, with --derived
  PixelTally tally;                      // filled by MakeEnhancedObject
};

// True when the slices written from the volumes are all single images or
// all frames of one enhanced object; otherwise false, with the reason.
bool CheckEnhancedSource(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                         Volume* volumes, int frameCount, std::string& reason);

// Makes the placed volumes into one new enhanced object, the file
// "<outDir>/000_<SOP Instance UID>.dcm" in `out` for EmitFile: the reference
// object (read into `object`, which must outlive the writing) that the frames'
// slices come from, with the frame of its Pixel Data behind slice z of frame f
// replaced by plane z of volume f, mapped through that plane's slope and
// intercept as SaveDCM maps (the frames no slice is written into keep their
// pixels), Smallest and Largest Image Pixel Value made to describe the pixels,
// and the new series attributes as ComposeDCM stamps them.  With `derived` of a
// frame set, the object is marked as derived (`description`) and each written
// frame gets a window spanning its frame's written range.  The object's
// pixels are changed where they are, never copied.  False, with the
// reason, when the slices do not all come from one enhanced object or the
// object cannot be read or changed.
bool MakeEnhancedObject(char* outDir,
                        std::vector<OvrelArray<DcmFileFormat*>>& frames,
                        Volume* volumes, int frameCount, char* uid,
                        std::vector<EnhancedFrameWrite>& writes,
                        const std::string& description, DcmFileFormat& object,
                        dcmlib::OutputFile& out, std::string& reason);
