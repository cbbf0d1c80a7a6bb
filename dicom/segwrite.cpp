// Label volumes as binary DICOM Segmentation objects (DCMTK's dcmseg).
#include "dicom/segwrite.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmfg/fgfracon.h"
#include "dcmtk/dcmiod/cielabutil.h"
#include "dcmtk/dcmseg/segdoc.h"
#include "dcmtk/dcmseg/segment.h"
#include "ovrel/ovrelvolume.h"

namespace dcmlib {

namespace {

// The fallback for both category and type, so a label that no table describes still gets complete
// codes.
const CodedConcept kTissue = {"85756007", "SCT", "Tissue"};

// A table file is a few lines; anything much larger is no table.
const std::streamoff kMaxTableBytes = 1 << 20;

// Keeps empty fields, since a blank column means "use the default": "3\t\tx" gives "3", "" and
// "x". There is at least one field even for an empty line, which is why ParseEntry can read f[0]
// without a size check.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(
        start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Text that fits a one-valued string attribute of at most `limit`
// characters: no control characters, no backslash.
bool PlainText(const std::string& text, size_t limit) {
  if (text.size() > limit) return false;
  // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative, fall below
  // 0x20 and get accented names refused.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// "value^scheme^meaning"; "" for a problem.
std::string ParseCode(const std::string& text, CodedConcept& code) {
  // In "85756007^SCT^Tissue" a is 8 and b is 12, so the scheme is the 3 characters from position
  // 9. When the first caret is missing, b takes over npos and one test covers both cases.
  const size_t a = text.find('^');
  const size_t b = a == std::string::npos ? a : text.find('^', a + 1);
  if (b == std::string::npos)
    return "a code is written value^scheme^meaning, not \"" + text + "\"";
  // The parts are stored before they are checked, so after a problem `code` may hold refused text
  // and the caller must drop it.
  code.value = text.substr(0, a);
  code.scheme = text.substr(a + 1, b - a - 1);
  code.meaning = text.substr(b + 1);
  if (code.value.empty() || code.scheme.empty() || code.meaning.empty())
    return "the code \"" + text + "\" has an empty part";
  if (!PlainText(code.value, 16) || !PlainText(code.scheme, 16) ||
      !PlainText(code.meaning, 64) ||
      code.meaning.find('^') != std::string::npos)
    return "the code \"" + text +
           "\" is too long (value and scheme at most 16 characters, meaning "
           "64) or holds a control character or backslash";
  return "";
}

// "R,G,B" with whole numbers from 0 to 255.
std::string ParseColour(const std::string& text, int* rgb) {
  const char* p = text.c_str();
  for (int k = 0; k < 3; ++k) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    // The character after each number is checked too: a comma after the first two, the end of the
    // text after the third. "1,2" and "1,2,3,4" are both refused. A number too large for long is
    // clamped by strtol and so fails the range test.
    if (end == p || v < 0 || v > 255 || (k < 2 && *end != ',') ||
        (k == 2 && *end != '\0'))
      return "a colour is written R,G,B with whole numbers from 0 to 255, "
             "not \"" +
             text + "\"";
    rgb[k] = static_cast<int>(v);
    p = end + 1;
  }
  return "";
}

// One table line into an entry; "" or the problem.
std::string ParseEntry(const std::string& line, SegmentEntry& entry) {
  const std::vector<std::string> f = SplitTabs(line);
  if (f.size() > 6)
    return "more than 6 tab-separated fields (label, name, category, type, "
           "colour, algorithm)";
  char* end = nullptr;
  // strtol sets errno only on overflow and never clears it, so a value left by an earlier call
  // would make a good label look out of range.
  errno = 0;
  const long label = std::strtol(f[0].c_str(), &end, 10);
  if (f[0].empty() || *end != '\0' || errno == ERANGE || label < 1 ||
      label > kMaxLabel)
    return "the label \"" + f[0] + "\" is not a whole number from 1 to " +
           std::to_string(kMaxLabel);
  // Starting from the defaults lets each later field overwrite its part only when it is present
  // and not empty. The line "7\tLiver" thus keeps the default codes and algorithm and has no
  // colour.
  entry = DefaultSegment(label);
  if (f.size() > 1 && !f[1].empty()) {
    if (!PlainText(f[1], 64))
      return "the name is longer than 64 characters or holds a control "
             "character or backslash";
    entry.name = f[1];
  }
  std::string problem;
  if (f.size() > 2 && !f[2].empty() &&
      !(problem = ParseCode(f[2], entry.category)).empty())
    return problem;
  if (f.size() > 3 && !f[3].empty() &&
      !(problem = ParseCode(f[3], entry.type)).empty())
    return problem;
  if (f.size() > 4 && !f[4].empty()) {
    if (!(problem = ParseColour(f[4], entry.rgb)).empty()) return problem;
    entry.hasColour = true;
  }
  if (f.size() > 5 && !f[5].empty()) {
    if (!PlainText(f[5], 64))
      return "the algorithm is longer than 64 characters or holds a control "
             "character or backslash";
    entry.algorithm = f[5];
  }
  return "";
}

CodeSequenceMacro Code(const CodedConcept& c) {
  return CodeSequenceMacro(c.value.c_str(), c.scheme.c_str(),
                           c.meaning.c_str());
}

// The segment of one table entry.
OFCondition MakeSegment(const SegmentEntry& e, DcmSegment*& segment) {
  // The exact word MANUAL selects the manual type, which carries no algorithm name. Any other
  // text, including the default "unspecified", makes the segment automatic with that text as its
  // algorithm name.
  const bool manual = e.algorithm == "MANUAL";
  OFCondition status = DcmSegment::create(
      segment, e.name.c_str(), Code(e.category), Code(e.type),
      manual ? DcmSegTypes::SAT_MANUAL : DcmSegTypes::SAT_AUTOMATIC,
      manual ? "" : e.algorithm.c_str());
  if (status.bad()) return status;
  // The segment number is assigned later and can differ from the label, so the description is
  // where the volume's own label value survives in the object.
  status = segment->setSegmentDescription(
      ("Label value " + std::to_string(e.label)).c_str());
  if (status.good() && e.hasColour) {
    double L, a, b;
    // The conversion takes components from 0 to 1, so a grey of 128 goes in as about 0.502. It
    // returns values already scaled to DICOM's 16-bit range, which are rounded rather than cut off
    // below.
    IODCIELabUtil::rgb2DicomLab(L, a, b, e.rgb[0] / 255.0, e.rgb[1] / 255.0,
                                e.rgb[2] / 255.0);
    status = segment->setRecommendedDisplayCIELabValue(
        static_cast<Uint16>(std::lround(L)),
        static_cast<Uint16>(std::lround(a)),
        static_cast<Uint16>(std::lround(b)));
  }
  // The segment is still owned here, so a failed setter must free it. On failure the caller gets a
  // null pointer and has nothing to delete.
  if (status.bad()) {
    delete segment;
    segment = nullptr;
  }
  return status;
}

}  // namespace

SegmentEntry DefaultSegment(long label) {
  SegmentEntry e;
  e.label = label;
  e.name = "Segment " + std::to_string(label);
  e.category = kTissue;
  e.type = kTissue;
  e.algorithm = "unspecified";
  return e;
}

// Background is a segment of its own with label 1 here, unlike voxels of 0, which FindLabels
// treats as belonging to no segment.
std::vector<SegmentEntry> GfcSegmentTable() {
  struct Row {
    long label;
    const char* name;
    CodedConcept category, type;
    int rgb[3];
  };
  const Row rows[] = {
      {1,
       "Background",
       {"309825002", "SCT", "Spatial and Relational Concept"},
       {"125040", "DCM", "Background"},
       {0, 0, 0}},
      {2,
       "Cerebrospinal fluid",
       kTissue,
       {"65216001", "SCT", "Cerebrospinal fluid"},
       {0, 0, 255}},
      {3,
       "Grey matter",
       kTissue,
       {"389081007", "SCT", "Gray matter"},
       {128, 128, 128}},
      {4,
       "White matter",
       kTissue,
       {"389080008", "SCT", "White matter"},
       {255, 255, 255}},
  };
  std::vector<SegmentEntry> table;
  for (const Row& r : rows) {
    SegmentEntry e = DefaultSegment(r.label);
    e.name = r.name;
    e.category = r.category;
    e.type = r.type;
    e.hasColour = true;
    for (int k = 0; k < 3; ++k) e.rgb[k] = r.rgb[k];
    e.algorithm = "gfc";
    table.push_back(e);
  }
  return table;
}

// Fills `table` in file order and leaves it empty on failure. A file with only comments and blank
// lines succeeds with an empty table, and MakeSegmentation then describes its labels by
// DefaultSegment.
bool ReadSegmentTable(const std::string& path, std::vector<SegmentEntry>& table,
                      std::string& reason) {
  table.clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    reason =
        path + ": the segment table cannot be read: " + std::strerror(errno);
    return false;
  }
  // Checked before opening, because opening a named pipe could block and a device could deliver
  // data without end.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxTableBytes) {
    reason = path + ": the segment table is not a regular file of at most " +
             std::to_string(kMaxTableBytes) + " bytes";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    reason = path + ": the segment table cannot be read";
    return false;
  }
  std::set<long> seen;
  std::string line;
  // The number counts comments and blank lines as well, so that a problem is reported at the line
  // an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // getline removes only the line feed, so a file with CR LF ends would otherwise carry a
    // carriage return into its last field, where the checks refuse it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    SegmentEntry entry;
    std::string problem = ParseEntry(line, entry);
    if (problem.empty() && !seen.insert(entry.label).second)
      problem =
          "the label " + std::to_string(entry.label) + " is described twice";
    if (!problem.empty()) {
      reason = path + ", line " + std::to_string(number) + ": " + problem;
      table.clear();
      return false;
    }
    table.push_back(entry);
  }
  // Reaching the end of the file also ends the loop, so only the bad bit tells a read error from a
  // complete table.
  if (in.bad()) {
    reason = path + ": the segment table cannot be read";
    table.clear();
    return false;
  }
  return true;
}

// Collects the distinct nonzero values in ascending order, which fixes the order of the segments
// in MakeSegmentation. Fails on the first voxel that is no valid label, and also when no label is
// left.
bool FindLabels(const Volume& v, std::vector<long>& found,
                std::string& reason) {
  found.clear();
  std::set<long> labels;
  // Widened before multiplying, since a volume of 2000 x 2000 x 1000 voxels exceeds a 32-bit int.
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  const size_t n = plane * v.nz;
  double last = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = v.data[i];
    // Neighbouring voxels mostly repeat, so a run of equal values costs one comparison instead of
    // a set lookup. Starting at 0 also skips leading background. NaN equals nothing, so it always
    // gets to the check below.
    if (d == last) continue;
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // refused along with negative, fractional and too large values.
    if (!(d >= 0 && d <= kMaxLabel && d == std::floor(d))) {
      char text[256];
      std::snprintf(
          text, sizeof text,
          "the voxel at column %zu, row %zu of slice %zu holds %.17g: "
          "a label volume holds whole numbers from 0 (no segment) "
          "to %ld",
          i % v.nx, i % plane / v.nx, i / plane + 1, d, kMaxLabel);
      reason = text;
      return false;
    }
    last = d;
    if (d == 0) continue;
    labels.insert(static_cast<long>(d));
    if (labels.size() > static_cast<size_t>(kMaxSegments)) {
      reason = "the volume holds more than " + std::to_string(kMaxSegments) +
               " label values, the most segments a Segmentation object "
               "can hold";
      return false;
    }
  }
  if (labels.empty()) {
    reason = "every voxel of the volume is 0: there is no segment to write";
    return false;
  }
  found.assign(labels.begin(), labels.end());
  return true;
}

// Writes one segment per label found and one frame per slice that the label touches. Labels are
// checked first, then the reference geometry, then the object is built and encoded. `result.path`
// is set only on success, while the counts may be partly filled after a failure.
bool MakeSegmentation(const char* outDir, OvrelArray<DcmFileFormat*>& frame,
                      const Volume& v, const std::vector<SegmentEntry>& table,
                      const NewObjectInfo& info, SegResult& result,
                      OutputFile& out, std::string& reason) {
  QuietIodModules quiet;
  result = SegResult();
  std::vector<long> labels;
  if (!FindLabels(v, labels, reason)) return false;
  // Rows and Columns are 16-bit in DICOM, and the casts below would wrap silently: 65536 would
  // become 0.
  if (v.nx > 65535 || v.ny > 65535) {
    reason = "the planes are larger than 65535 pixels along a side";
    return false;
  }
  ReferenceFrame ref;
  if (!ReadReferenceFrame(frame, v.nz, v.nx, v.ny, ref, reason)) return false;

  DcmSegmentation* made = nullptr;
  OFCondition status = DcmSegmentation::createBinarySegmentation(
      made, static_cast<Uint16>(v.ny), static_cast<Uint16>(v.nx),
      IODGeneralEquipmentModule::EquipmentInfo(info.software.c_str(),
                                               info.software.c_str(), "0",
                                               info.version.c_str()),
      ContentIdentificationMacro("1", "SEGMENTATION",
                                 FitText(info.contentDescription, 64).c_str(),
                                 ""));
  // Taken over before the status is looked at, so every return from here on frees the object.
  std::unique_ptr<DcmSegmentation> seg(made);
  if (status.bad() || !seg) {
    reason = FailedText("cannot make the Segmentation object", status);
    return false;
  }
  // Has to come before SetNewSeries, which is handed the patient module filled here.
  status = seg->importFromSourceImage(*ref.first->getDataset());
  if (status.bad()) {
    reason = FailedText(
        "cannot take patient, study and frame of reference from "
        "the first reference slice",
        status);
    return false;
  }
  IODGeneralSeriesModule& series = seg->getSeries();
  status = SetNewSeries(series, seg->getPatient(), ref, info, "Segmentation");
  std::vector<std::unique_ptr<FGBase>> shared;
  if (status.good()) status = SharedGeometry(ref, shared);
  // Each step runs only while the status is good, so the message below reports the first failure
  // and not a later one.
  for (const auto& group : shared)
    if (status.good()) status = seg->addForAllFrames(*group);
  if (status.bad()) {
    reason = FailedText("cannot set the series and geometry", status);
    return false;
  }
  char dimensionUID[100];
  dcmGenerateUniqueIdentifier(dimensionUID);
  IODMultiframeDimensionModule& dims = seg->getDimensions();
  // The order of these two calls defines the positions used for every frame below: index 0 is the
  // segment number, index 1 the slice position. Both share one UID because they belong to one
  // dimension organization.
  status = dims.addDimensionIndex(DCM_ReferencedSegmentNumber, dimensionUID,
                                  DCM_SegmentIdentificationSequence,
                                  "ReferencedSegmentNumber");
  if (status.good())
    status = dims.addDimensionIndex(DCM_ImagePositionPatient, dimensionUID,
                                    DCM_PlanePositionSequence,
                                    "ImagePositionPatient");
  if (status.bad()) {
    reason = FailedText("cannot set the dimensions", status);
    return false;
  }

  std::map<long, SegmentEntry> described;
  // Table entries whose label does not occur in the volume are looked up by nobody and so make no
  // segment. Should a caller pass a label twice, the later entry wins.
  for (const SegmentEntry& e : table) described[e.label] = e;
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  std::vector<Uint8> mask(plane);
  std::vector<bool> used(v.nz, false);
  const CodeSequenceMacro derivation("113076", "DCM", "Segmentation");
  for (long label : labels) {
    const auto found = described.find(label);
    const SegmentEntry entry =
        found != described.end() ? found->second : DefaultSegment(label);
    DcmSegment* segment = nullptr;
    Uint16 number = 0;
    status = MakeSegment(entry, segment);
    if (status.good()) {
      // The object assigns `number` and owns the segment once this succeeds, so only a failure
      // deletes it here. Labels 2, 5 and 9 become segments 1, 2 and 3.
      status = seg->addSegment(segment, number);
      if (status.bad()) delete segment;
    }
    if (status.bad()) {
      reason = "cannot describe the segment of label " + std::to_string(label) +
               ": " + status.text();
      return false;
    }
    ++result.segments;
    for (int z = 0; z < v.nz; ++z) {
      const double* px = v.data + plane * z;
      bool any = false;
      for (size_t i = 0; i < plane; ++i) {
        // Exact comparison is sound because FindLabels accepted only whole numbers. Each pass
        // rewrites the whole mask, so nothing of the previous slice or label remains in the shared
        // buffer.
        mask[i] = px[i] == static_cast<double>(label);
        any = any || mask[i];
      }
      // Empty planes get no frame. With label 2 on slices 1 and 2 and label 5 on slice 2 only,
      // three frames are written.
      if (!any) continue;
      std::vector<std::unique_ptr<FGBase>> groups;
      if (!MakePlaneGroups(ref, z, derivation,
                           "Segment of label " + std::to_string(label) +
                               " of " + info.contentDescription,
                           groups, reason))
        return false;
      std::unique_ptr<FGFrameContent> content(new FGFrameContent);
      status = content->setDimensionIndexValues(number, 0);
      // Dimension index values count from 1, while z counts from 0.
      if (status.good()) status = content->setDimensionIndexValues(z + 1, 1);
      groups.emplace_back(content.release());
      OFVector<FGBase*> perFrame;
      // These pointers are only borrowed: `groups` frees its objects at the end of this pass,
      // after addFrame has taken its copies.
      for (const auto& g : groups) perFrame.push_back(g.get());
      if (status.good()) status = seg->addFrame(mask.data(), number, perFrame);
      if (status.bad()) {
        reason = "cannot add the frame of label " + std::to_string(label) +
                 " on slice " + std::to_string(z + 1) + ": " + status.text();
        return false;
      }
      used[z] = true;
      ++result.frames;
    }
  }
  std::vector<int> planes;
  // Gathered from flags so that a slice shared by several segments is listed once, in ascending
  // order. In the example of labels 2 and 5 the list is 0 and 1.
  for (int z = 0; z < v.nz; ++z)
    if (used[z]) planes.push_back(z);
  if (!EncodeObject(*seg, ref, planes, "Segmentation", outDir, info, out,
                    reason))
    return false;
  result.path = out.path;
  return true;
}

}  // namespace dcmlib
