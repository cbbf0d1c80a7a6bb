// Label volumes as DICOM Segmentation objects: one binary segment per label
// value present, laid on the slices of a reference frame.
#ifndef DICOM_SEGWRITE_H
#define DICOM_SEGWRITE_H

#include <string>
#include <vector>

#include "dicom/objects/multiframe.h"
#include "ovrel/OvrelArray.h"

class DcmFileFormat;
class Volume;

namespace dcmlib {

// The most segments one Segmentation object can hold (Segment Number is
// an unsigned 16-bit value starting at 1).
constexpr long kMaxSegments = 65535;
// The largest label value taken.
constexpr long kMaxLabel = 2147483647;

// A coded concept: Code Value, Coding Scheme Designator, Code Meaning.
struct CodedConcept {
  std::string value, scheme, meaning;
};

// How one label value is described as a segment.
struct SegmentEntry {
  long label = 0;
  std::string name;        // Segment Label
  CodedConcept category;   // Segmented Property Category
  CodedConcept type;       // Segmented Property Type
  bool hasColour = false;  // Recommended Display CIELab Value, from sRGB
  int rgb[3] = {0, 0, 0};
  std::string algorithm;  // "MANUAL", or the name of the program that
                          // made the labels (an automatic segmentation)
};

// A label without a table entry: "Segment <label>", the generic category
// and type Tissue (SCT 85756007), no recommended colour, made by an
// unnamed automatic algorithm ("unspecified").
SegmentEntry DefaultSegment(long label);

// gfc's labels: 1 background, 2 cerebrospinal fluid, 3 grey matter,
// 4 white matter, with their SNOMED CT (and, for the background, DICOM)
// codes and the colours of gfc's picture.
std::vector<SegmentEntry> GfcSegmentTable();

// Reads a segment table: a text file of tab-separated lines
//   label <TAB> name <TAB> category <TAB> type <TAB> colour <TAB> algorithm
// where a code is "value^scheme^meaning" (85756007^SCT^Tissue), a colour
// "R,G,B" (0 to 255 each), and everything after the label may be left out
// or empty (the defaults of DefaultSegment).  Empty lines and lines that
// begin with '#' are skipped.  False, with the reason naming the file and
// the line, for anything else.
bool ReadSegmentTable(const std::string& path, std::vector<SegmentEntry>& table,
                      std::string& reason);

// The label values of a volume (ascending, 0 left out).  False, with the
// reason, when a voxel is not a whole number from 0 to kMaxLabel, when
// there are more than kMaxSegments labels, or none.
bool FindLabels(const Volume& labels, std::vector<long>& found,
                std::string& reason);

// What MakeSegmentation made.
struct SegResult {
  std::string path;
  int segments = 0;
  int frames = 0;
};

// Makes the label volume (plane z on slice z of the frame, x along the
// columns, y along the rows) into one binary Segmentation object, encoded
// in `out` as the new file "<outDir>/000_<SOP Instance UID>.dcm" for
// EmitFile (dicom/emit.h), whose name `result.path` also holds: one segment per
// label present, described by the table entry of its value (or DefaultSegment),
// one frame per segment and slice holding it, each with its slice's Plane
// Position and a Derivation Image item naming the slice.  Patient, study and
// frame of reference come from the first slice; the slices used are listed as
// Referenced Series.  False, with the reason, when the labels, the slices or
// the encoding fail.
bool MakeSegmentation(const char* outDir, OvrelArray<DcmFileFormat*>& frame,
                      const Volume& labels,
                      const std::vector<SegmentEntry>& table,
                      const NewObjectInfo& info, SegResult& result,
                      OutputFile& out, std::string& reason);

}  // namespace dcmlib

#endif  // DICOM_SEGWRITE_H
