// Label volumes as binary DICOM Segmentation objects (DCMTK's dcmseg).
#include "dicom/objects/segwrite.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcostrmb.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmfg/fgfracon.h"
#include "dcmtk/dcmfg/fgseg.h"
#include "dcmtk/dcmiod/cielabutil.h"
#include "dcmtk/dcmseg/segdoc.h"
#include "dcmtk/dcmseg/segment.h"
#include "dicom/dcmlib.h"
#include "ovrel/ovrelvolume.h"

namespace dcmlib {

namespace {

const CodedConcept kTissue = {"85756007", "SCT", "Tissue"};

// A table file is a few lines; anything much larger is no table.
const std::streamoff kMaxTableBytes = 1 << 20;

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
// The objects are written in the default character repertoire: a byte
// outside ASCII (a UTF-8 character) is refused here, naming the line,
// rather than by the toolkit when the object is made.
bool PlainText(const std::string& text, size_t limit) {
  if (text.size() > limit) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f || c == '\\') return false;
  return true;
}

// "value^scheme^meaning"; "" for a problem.
std::string ParseCode(const std::string& text, CodedConcept& code) {
  const size_t a = text.find('^');
  const size_t b = a == std::string::npos ? a : text.find('^', a + 1);
  if (b == std::string::npos)
    return "a code is written value^scheme^meaning, not \"" + text + "\"";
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
           "64) or holds a control character, a backslash or a character "
           "outside ASCII";
  return "";
}

// "R,G,B" with whole numbers from 0 to 255.
std::string ParseColour(const std::string& text, int* rgb) {
  const char* p = text.c_str();
  for (int k = 0; k < 3; ++k) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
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
  errno = 0;
  const long label = std::strtol(f[0].c_str(), &end, 10);
  if (f[0].empty() || *end != '\0' || errno == ERANGE || label < 1 ||
      label > kMaxLabel)
    return "the label \"" + f[0] + "\" is not a whole number from 1 to " +
           std::to_string(kMaxLabel);
  entry = DefaultSegment(label);
  if (f.size() > 1 && !f[1].empty()) {
    if (!PlainText(f[1], 64))
      return "the name is longer than 64 characters or holds a control "
             "character, a backslash or a character outside ASCII";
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
      return "the algorithm is longer than 64 characters or holds a "
             "control character, a backslash or a character outside ASCII";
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
  const bool manual = e.algorithm == "MANUAL";
  OFCondition status = DcmSegment::create(
      segment, e.name.c_str(), Code(e.category), Code(e.type),
      manual ? DcmSegTypes::SAT_MANUAL : DcmSegTypes::SAT_AUTOMATIC,
      manual ? "" : e.algorithm.c_str());
  if (status.bad()) return status;
  status = segment->setSegmentDescription(
      ("Label value " + std::to_string(e.label)).c_str());
  if (status.good() && e.hasColour) {
    double L, a, b;
    IODCIELabUtil::rgb2DicomLab(L, a, b, e.rgb[0] / 255.0, e.rgb[1] / 255.0,
                                e.rgb[2] / 255.0);
    status = segment->setRecommendedDisplayCIELabValue(
        static_cast<Uint16>(std::lround(L)),
        static_cast<Uint16>(std::lround(a)),
        static_cast<Uint16>(std::lround(b)));
  }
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

bool ReadSegmentTable(const std::string& path, std::vector<SegmentEntry>& table,
                      std::string& reason) {
  table.clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    reason =
        path + ": the segment table cannot be read: " + std::strerror(errno);
    return false;
  }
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
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A UTF-8 byte order mark, as some editors begin a text file with.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
      line.erase(0, 3);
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
  if (in.bad()) {
    reason = path + ": the segment table cannot be read";
    table.clear();
    return false;
  }
  return true;
}

bool FindLabels(const Volume& v, std::vector<long>& found,
                std::string& reason) {
  found.clear();
  std::set<long> labels;
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  const size_t n = plane * v.nz;
  double last = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = v.data[i];
    if (d == last) continue;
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

namespace {

// For each label of `labels` (ascending), the planes that hold it
// (ascending): the frames of its segment.
std::vector<std::vector<int>> PlanesOfLabels(const Volume& v,
                                             const std::vector<long>& labels) {
  std::vector<std::vector<int>> planes(labels.size());
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  std::vector<long> present;
  for (int z = 0; z < v.nz; ++z) {
    const double* px = v.data + plane * z;
    present.clear();
    double last = 0;
    for (size_t i = 0; i < plane; ++i)
      if (px[i] != last) {
        last = px[i];
        if (last != 0) present.push_back(static_cast<long>(last));
      }
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (long label : present) {
      const size_t k = static_cast<size_t>(
          std::lower_bound(labels.begin(), labels.end(), label) -
          labels.begin());
      planes[k].push_back(z);
    }
  }
  return planes;
}

// The per-frame groups of the frame of segment `number` on plane z.
bool FrameGroups(const ReferenceFrame& ref, int z, Uint16 number, long label,
                 const std::string& content,
                 std::vector<std::unique_ptr<FGBase>>& groups,
                 std::string& reason) {
  static const CodeSequenceMacro derivation("113076", "DCM", "Segmentation");
  groups.clear();
  if (!MakePlaneGroups(
          ref, z, derivation,
          "Segment of label " + std::to_string(label) + " of " + content,
          groups, reason))
    return false;
  std::unique_ptr<FGFrameContent> frameContent(new FGFrameContent);
  OFCondition status = frameContent->setDimensionIndexValues(number, 0);
  if (status.good()) status = frameContent->setDimensionIndexValues(z + 1, 1);
  if (status.bad()) {
    reason = "cannot set the dimension index of label " +
             std::to_string(label) + " on slice " + std::to_string(z + 1) +
             ": " + status.text();
    return false;
  }
  groups.emplace_back(frameContent.release());
  return true;
}

// Appends a little-endian value of `n` bytes.
void AppendLittleEndian(std::string& out, unsigned long long value, int n) {
  for (int k = 0; k < n; ++k)
    out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
}

// The header of an element of Explicit VR Little Endian whose VR has a
// 4-byte length (SQ, OB).
void AppendLongHeader(std::string& out, const DcmTagKey& tag, const char* vr,
                      Uint32 length) {
  AppendLittleEndian(out, tag.getGroup(), 2);
  AppendLittleEndian(out, tag.getElement(), 2);
  out.append(vr, 2);
  out.append(2, '\0');
  AppendLittleEndian(out, length, 4);
}

// One item or element of Explicit VR Little Endian, explicit lengths,
// appended.
OFCondition AppendEncoded(DcmObject& object, std::string& out) {
  const E_TransferSyntax xfer = EXS_LittleEndianExplicit;
  const Uint32 length = object.calcElementLength(xfer, EET_ExplicitLength);
  const size_t start = out.size();
  out.resize(start + length);
  DcmOutputBufferStream stream(&out[start], length);
  object.transferInit();
  OFCondition status = object.write(stream, xfer, EET_ExplicitLength, nullptr);
  object.transferEnd();
  stream.flush();
  if (status.good() && static_cast<Uint32>(stream.filled()) != length)
    status = EC_StreamNotifyClient;
  return status;
}

// Once the first of `count` items has been appended from `start` on, makes
// room for all of them (items differ by a few characters) and `more` bytes
// after them, so that the file is not copied as it grows.
void ReserveLike(std::string& file, size_t start, size_t count, size_t more) {
  const size_t item = file.size() - start;
  file.reserve(file.size() + (count - 1) * (item + item / 8 + 16) + more + 16);
}

// Sets the 4-byte length before `start` to the bytes from `start` on.
void PatchLength(std::string& file, size_t start) {
  const unsigned long long length = file.size() - start;
  for (int k = 0; k < 4; ++k)
    file[start - 4 + k] = static_cast<char>((length >> (8 * k)) & 0xff);
}

// Appends the Segment Sequence (the segment of labels[k], described by
// entryOf, is number k + 1)
// to `file`, each item encoded and let go at once.
bool AppendSegments(const std::vector<long>& labels,
                    const std::function<SegmentEntry(long)>& entryOf,
                    std::string& file, std::string& reason) {
  AppendLongHeader(file, DCM_SegmentSequence, "SQ", 0);
  const size_t start = file.size();
  for (size_t k = 0; k < labels.size(); ++k) {
    DcmSegment* made = nullptr;
    OFCondition status = MakeSegment(entryOf(labels[k]), made);
    std::unique_ptr<DcmSegment> segment(made);
    DcmItem item;
    if (status.good()) status = segment->write(item);
    if (status.good())
      status = item.putAndInsertUint16(DCM_SegmentNumber,
                                       static_cast<Uint16>(k + 1));
    if (status.good()) status = AppendEncoded(item, file);
    if (k == 0) ReserveLike(file, start, labels.size(), 0);
    if (status.bad()) {
      reason = "cannot describe the segment of label " +
               std::to_string(labels[k]) + ": " + status.text();
      return false;
    }
  }
  PatchLength(file, start);
  return true;
}

// Appends to the encoded object `file` (its data set ending before the
// Per-frame Functional Groups Sequence) the frames of every segment
// (labels[k] is segment k + 1, on the planes planesOf[k]): their per-frame
// functional groups, then their pixels as one bit each in a Pixel Data of
// `bytes` bytes.  DICOM runs the bits on from frame to frame: a frame
// begins at the bit after the previous frame's last, not at a byte
// boundary, and the first pixel of the stream is the lowest bit of the
// first byte.  Each frame's groups are encoded and let go at once, so that
// the object is held once, as its bytes.
bool AppendFrames(const Volume& v, const ReferenceFrame& ref,
                  const std::vector<long>& labels,
                  const std::vector<std::vector<int>>& planesOf,
                  unsigned long long bytes, const std::string& content,
                  std::string& file, std::string& reason) {
  AppendLongHeader(file, DCM_PerFrameFunctionalGroupsSequence, "SQ", 0);
  const size_t sequenceStart = file.size();
  size_t frames = 0, done = 0;
  for (const auto& planes : planesOf) frames += planes.size();
  std::vector<std::unique_ptr<FGBase>> groups;
  for (size_t k = 0; k < labels.size(); ++k) {
    const Uint16 number = static_cast<Uint16>(k + 1);
    for (int z : planesOf[k]) {
      if (!FrameGroups(ref, z, number, labels[k], content, groups, reason))
        return false;
      std::unique_ptr<FGSegmentation> identification(new FGSegmentation);
      OFCondition status = identification->setReferencedSegmentNumber(number);
      groups.emplace_back(identification.release());
      DcmItem item;
      for (const auto& g : groups)
        if (status.good()) status = g->write(item);
      if (status.good()) status = AppendEncoded(item, file);
      if (status.good() && ++done == 1)
        ReserveLike(file, sequenceStart, frames, bytes + 12);
      if (status.good() && file.size() - sequenceStart > 0xFFFFFFFEull)
        status = EC_ElemLengthExceeds32BitField;
      if (status.bad()) {
        reason = "cannot describe the frame of label " +
                 std::to_string(labels[k]) + " on slice " +
                 std::to_string(z + 1) + ": " + status.text();
        return false;
      }
    }
  }
  PatchLength(file, sequenceStart);

  AppendLongHeader(file, DCM_PixelData, "OB", static_cast<Uint32>(bytes));
  const size_t pixelStart = file.size();
  file.resize(pixelStart + bytes, '\0');
  unsigned char* packed = reinterpret_cast<unsigned char*>(&file[pixelStart]);
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  unsigned long long bit = 0;
  for (size_t k = 0; k < labels.size(); ++k) {
    const double label = static_cast<double>(labels[k]);
    for (int z : planesOf[k]) {
      const double* px = v.data + plane * z;
      for (size_t i = 0; i < plane; ++i, ++bit)
        if (px[i] == label)
          packed[bit >> 3] |= static_cast<unsigned char>(1u << (bit & 7));
    }
  }
  return true;
}

}  // namespace

bool MakeSegmentation(const char* outDir, OvrelArray<DcmFileFormat*>& frame,
                      const Volume& v, const std::vector<SegmentEntry>& table,
                      const NewObjectInfo& info, SegResult& result,
                      OutputFile& out, std::string& reason) {
  QuietIodModules quiet;
  result = SegResult();
  std::vector<long> labels;
  if (!FindLabels(v, labels, reason)) return false;
  if (v.nx > 65535 || v.ny > 65535) {
    reason = "the planes are larger than 65535 pixels along a side";
    return false;
  }
  ReferenceFrame ref;
  if (!ReadReferenceFrame(frame, v.nz, v.nx, v.ny, ref, reason)) return false;

  // The frames: segment after segment (ascending label), each on the
  // planes that hold its label (ascending).
  const std::vector<std::vector<int>> planesOf = PlanesOfLabels(v, labels);
  size_t frames = 0;
  for (const auto& planes : planesOf) frames += planes.size();
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  // The bits of all frames run on without a break from frame to frame,
  // each frame starting where the previous one ended, in one Pixel Data
  // of even length below 2^32 bytes.
  const unsigned long long bits =
      static_cast<unsigned long long>(frames) * plane;
  const unsigned long long bytes = (bits + 15) / 16 * 2;
  if (bytes > 0xFFFFFFFEull) {
    reason = std::to_string(frames) + " frames of " + std::to_string(v.nx) +
             " x " + std::to_string(v.ny) + " pixels need " +
             std::to_string(bytes) +
             " bytes of Pixel Data, more than one DICOM object can hold";
    return false;
  }

  DcmSegmentation* made = nullptr;
  OFCondition status = DcmSegmentation::createBinarySegmentation(
      made, static_cast<Uint16>(v.ny), static_cast<Uint16>(v.nx),
      IODGeneralEquipmentModule::EquipmentInfo(
          "slicegraft", info.software.c_str(), "0", info.version.c_str()),
      ContentIdentificationMacro("1", "SEGMENTATION",
                                 FitText(info.contentDescription, 64).c_str(),
                                 ""));
  std::unique_ptr<DcmSegmentation> seg(made);
  if (status.bad() || !seg) {
    reason = FailedText("cannot make the Segmentation object", status);
    return false;
  }
  status = seg->importFromSourceImage(*ref.first->getDataset());
  if (status.bad()) {
    reason = FailedText(
        "cannot take patient, study and frame of reference from "
        "the first reference slice",
        status);
    return false;
  }
  IODGeneralSeriesModule& series = seg->getSeries();
  status = SetNewSeries(series, seg->getPatient(), ref, info,
                        NewObjectKind::kSegmentation, "Segmentation");
  std::vector<std::unique_ptr<FGBase>> shared;
  if (status.good()) status = SharedGeometry(ref, shared);
  for (const auto& group : shared)
    if (status.good()) status = seg->addForAllFrames(*group);
  if (status.bad()) {
    reason = FailedText("cannot set the series and geometry", status);
    return false;
  }
  char dimensionUID[100];
  GenerateUID(dimensionUID);
  IODMultiframeDimensionModule& dims = seg->getDimensions();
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

  // The toolkit's object holds the first segment; the others are described
  // by the same code into the Segment Sequence written below.
  std::map<long, SegmentEntry> described;
  for (const SegmentEntry& e : table) described[e.label] = e;
  const auto entryOf = [&described](long label) {
    const auto found = described.find(label);
    return found != described.end() ? found->second : DefaultSegment(label);
  };
  {
    DcmSegment* segment = nullptr;
    Uint16 number = 0;
    status = MakeSegment(entryOf(labels[0]), segment);
    if (status.good()) {
      status = seg->addSegment(segment, number);
      if (status.bad()) delete segment;
    }
    if (status.bad() || number != 1) {
      reason = "cannot describe the segment of label " +
               std::to_string(labels[0]) +
               (status.bad() ? std::string(": ") + status.text() : "");
      return false;
    }
  }
  result.segments = static_cast<int>(labels.size());

  // The toolkit makes the object with its first frame only, and checks its
  // functional groups (every frame has the same kinds of groups, so one
  // frame stands for all).  The frames are then written here: their
  // per-frame groups, and their bits packed into the Pixel Data.  Every
  // label is on some plane, so the first frame is the first label's on
  // its first plane.
  std::vector<std::unique_ptr<FGBase>> groups;
  {
    const int z = planesOf[0][0];
    if (!FrameGroups(ref, z, 1, labels[0], info.contentDescription, groups,
                     reason))
      return false;
    std::vector<Uint8> mask(plane);
    const double* px = v.data + plane * z;
    for (size_t i = 0; i < plane; ++i)
      mask[i] = px[i] == static_cast<double>(labels[0]);
    OFVector<FGBase*> perFrame;
    for (const auto& g : groups) perFrame.push_back(g.get());
    status = seg->addFrame(mask.data(), 1, perFrame);
    if (status.bad()) {
      reason = "cannot add the frame of label " + std::to_string(labels[0]) +
               " on slice " + std::to_string(z + 1) + ": " + status.text();
      return false;
    }
  }
  std::vector<bool> used(v.nz, false);
  for (const auto& planes : planesOf)
    for (int z : planes) used[z] = true;
  std::vector<int> usedPlanes;
  for (int z = 0; z < v.nz; ++z)
    if (used[z]) usedPlanes.push_back(z);
  std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
  if (!WriteObjectDataset(*seg, ref, usedPlanes, "Segmentation", info, *file,
                          reason))
    return false;
  seg.reset();

  DcmDataset* ds = file->getDataset();
  const std::string laterality = ReferenceLaterality(ref);
  if (!laterality.empty() &&
      (status = ds->putAndInsertString(DCM_ImageLaterality, laterality.c_str()))
          .bad()) {
    reason = FailedText("cannot set the Image Laterality", status);
    return false;
  }
  // The toolkit encodes the data set up to the Segment Sequence; the
  // segments follow, one by one, then the elements after them, then the
  // frames (the Per-frame Functional Groups Sequence and the Pixel Data
  // are the data set's last elements).
  ds->findAndDeleteElement(DCM_SegmentSequence);
  ds->findAndDeleteElement(DCM_PerFrameFunctionalGroupsSequence);
  ds->findAndDeleteElement(DCM_PixelData);
  status = ds->putAndInsertString(DCM_NumberOfFrames,
                                  std::to_string(frames).c_str());
  std::vector<std::unique_ptr<DcmObject>> after;
  for (DcmObject* e = ds->nextInContainer(nullptr); status.good() && e;) {
    DcmObject* next = ds->nextInContainer(e);
    if (e->getTag() > DCM_PerFrameFunctionalGroupsSequence)
      status = EC_IllegalCall;
    else if (e->getTag() > DCM_SegmentSequence)
      after.emplace_back(ds->remove(e));
    e = next;
  }
  if (status.bad()) {
    reason = FailedText("cannot make the Segmentation data set", status);
    return false;
  }
  if (!EncodeNewObject(outDir, *file, info, out, reason)) return false;
  file.reset();
  if (!AppendSegments(labels, entryOf, out.bytes, reason)) return false;
  for (const auto& e : after)
    if ((status = AppendEncoded(*e, out.bytes)).bad()) {
      reason = FailedText("cannot write the Segmentation data set", status);
      return false;
    }
  after.clear();
  if (!AppendFrames(v, ref, labels, planesOf, bytes, info.contentDescription,
                    out.bytes, reason))
    return false;
  result.frames = static_cast<int>(frames);
  result.path = out.path;
  return true;
}

}  // namespace dcmlib
