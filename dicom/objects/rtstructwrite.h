// Label volumes as DICOM RT Structure Sets: one ROI per label value
// present, outlined by closed planar contours on the slices of a
// reference frame.
#ifndef DICOM_RTSTRUCTWRITE_H
#define DICOM_RTSTRUCTWRITE_H

#include <string>
#include <vector>

#include "dicom/objects/multiframe.h"
#include "dicom/objects/segwrite.h"
#include "ovrel/OvrelArray.h"

class DcmFileFormat;
class Volume;

namespace dcmlib {

// A closed polygon in pixel coordinates: x along the columns, y along the
// rows, the centre of the first pixel at (0, 0).
using PixelContour = std::vector<std::pair<double, double>>;

// The outlines of the pixels of a mask (`rows` x `columns`, row after row,
// non-zero for a pixel of the region), traced by OpenCV's findContours:
// the outer boundary of every 8-connected part and the boundary of every
// hole in it (and of parts inside holes, and so on).  Each outline runs a
// quarter of a pixel outside the boundary pixels of its part (a hole's a
// quarter of a pixel inside the part's pixels around it), along the pixel
// grid, so that no pixel centre lies on an outline and filling the
// outlines by the even-odd rule at the pixel centres gives exactly the
// mask's pixels.
std::vector<PixelContour> TraceContours(const unsigned char* mask, int columns,
                                        int rows);

// What MakeRtStructureSet made.
struct RtResult {
  std::string path;
  int rois = 0;
  long contours = 0;
};

// Makes the label volume (plane z on slice z of the frame, x along the
// columns, y along the rows) into one RT Structure Set, encoded in `out`
// as the new file "<outDir>/000_<SOP Instance UID>.dcm" for EmitFile: one
// ROI per label present (numbered in ascending label order, named and
// coloured by its table entry or DefaultSegment), with a CLOSED_PLANAR
// contour in patient coordinates for every outline TraceContours finds on
// each slice, referring to that slice (Contour Image Sequence).  Holes are
// further contours of the same ROI: the ROI is the even-odd filling of its
// contours.  The structure set refers to the reference's study, series,
// slices and frame of reference.  False, with the reason, when the labels,
// the slices or the encoding fail.
bool MakeRtStructureSet(const char* outDir, OvrelArray<DcmFileFormat*>& frame,
                        const Volume& labels,
                        const std::vector<SegmentEntry>& table,
                        const NewObjectInfo& info, RtResult& result,
                        OutputFile& out, std::string& reason);

}  // namespace dcmlib

#endif  // DICOM_RTSTRUCTWRITE_H
