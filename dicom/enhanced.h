// Enhanced multi-frame images (Enhanced MR and CT, and the Legacy
// Converted Enhanced classes): every frame of such an object is read as a
// slice of its own, so that frames, order and geometry are found by the
// same code as for a series of one file per slice; and the object is
// written back whole, with its frames replaced.
#ifndef DICOM_ENHANCED_H
#define DICOM_ENHANCED_H

#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "dicom/emit.h"

namespace dcmlib {

// True when the data set is of a multi-frame image class whose frames are
// slices placed by per-frame functional groups: Enhanced MR, Enhanced CT,
// or Legacy Converted Enhanced MR, CT or PET Image Storage.
bool IsEnhancedImage(DcmDataset* dataset);

// The attributes, beyond a slice's keys, that a loader keeps of a file so
// that ExpandEnhancedFrames can find its frames: SOP Class UID, Number of
// Frames and the shared and per-frame functional groups.
extern const DcmTagKey kEnhancedTags[4];

// Replaces every enhanced object of series, at its place, by one record
// per frame (in frame order); other slices stay as they are.  A record
// holds what a classic slice would: Series Instance UID, Rows, Columns
// and the pixel description, Image Position (Patient) from Plane Position
// (Patient), Image Orientation (Patient) from Plane Orientation, Pixel
// Spacing and Slice Thickness from Pixel Measures, Rescale Slope and
// Intercept from Pixel Value Transformation (each per-frame or shared),
// Temporal Position Identifier from Frame Content's Temporal Position
// Index, Acquisition Time from its Frame Acquisition DateTime, Echo
// Numbers as the rank of MR Echo's Effective Echo Time (when the frames
// have several), Instance Number the frame number, and Slice Location the
// position along the normal of the orientation.  With withPixels the
// record also holds its frame's pixels as Pixel Data (the object's own
// are released once every frame is copied).  The objects are deleted.
// False, with the file and the problem in reason and series unchanged,
// when an object's Number of Frames does not match its per-frame groups or
// its Pixel Data, or a frame lacks its position, orientation or spacing.
bool ExpandEnhancedFrames(OvrelArray<DcmFileFormat*>& series, bool withPixels,
                          std::string& reason);

// The frame (0-based) of its object that a record of ExpandEnhancedFrames
// stands for; -1 for any other slice.
int EnhancedFrameIndex(DcmFileFormat* slice);

// The file a record of ExpandEnhancedFrames came from; null for any other
// object.
const char* EnhancedSourcePath(DcmFileFormat* slice);

// The Pixel Data facts of a record: those of its frame (its length is the
// frame's).  False for any other object.
bool EnhancedPixelFacts(DcmFileFormat* slice, PixelFacts& facts);

// Marks a whole enhanced object as derived from the one it was loaded
// from: value 1 of Image Type and of every Frame Type DERIVED (the others
// kept), a shared Derivation Image group whose Derivation Description is
// `description` and whose Source Image refers to the object itself, the
// same reference as Source Image Evidence and in the Referenced Series
// (so it is called before its UIDs are replaced), and no MR Acquisition
// Type, which only original images carry.  False, with the reason, when
// an attribute cannot be set.
bool MarkEnhancedDerived(DcmDataset* dataset, const std::string& description,
                         std::string& reason);

// Sets the window of frame `frame` (0-based) of an enhanced object, in its
// Frame VOI LUT group: per frame, so that each frame's window spans its
// own written range.  A shared Frame VOI LUT group is removed first by
// the caller with DropSharedWindow.
bool SetFrameWindow(DcmDataset* dataset, int frame, double center, double width,
                    std::string& reason);
void DropSharedWindow(DcmDataset* dataset);

// Stamps dcm with seriesUID and a new SOP Instance UID (also in the file
// meta information) and makes it the new file "<outDir>/000_<uid>.dcm" in
// `out`, for EmitFile to write in its own transfer syntax straight from
// the data set (no copy of its pixels in memory); dcm must outlive the
// writing.  False, with the reason, when the UID cannot be set.
bool StampNewEnhancedFile(char* outDir, DcmFileFormat* dcm, char* seriesUID,
                          OutputFile& out, std::string& reason);

}  // namespace dcmlib

#endif  // DICOM_ENHANCED_H
