// The conversion in memory: a reference series of one fuzzed DICOM file and
// a volume made to its size, through what a run does with them: frame
// grouping and ordering, the number checks of the slice keys, the grid
// match of a NIfTI placement (with a mapping made from the slice's own
// geometry, so that the match can succeed), the pixel mapping into the
// reference's pixels (NaN, infinities and values beyond any stored range
// among the voxels), the derived marking and the encoding of the new file.
// A written pixel outside the range the slice's Bits Stored allows is a
// finding.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dicom/dcmcodec.h"
#include "dicom/dcmlib.h"
#include "dicom/geometry.h"
#include "fuzz/fuzzkit.h"
#include "ovrel/FileList.h"
#include "ovrel/OvrelArray.h"
#include "ovrel/ovrelvolume.h"
#include "slicegraft/savedcm.h"

namespace {

using Series = OvrelArray<DcmFileFormat*>;
using dcmlib::GridMatch;
using dcmlib::SliceGeometry;

// Voxels that take every path of the mapping: ordinary values, halves,
// values beyond 16 bits on both sides, NaN and both infinities.
void FillVolume(Volume& v) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0,
                           1,
                           -1,
                           2.5,
                           -2.5,
                           4095.5,
                           70000,
                           -70000,
                           1e30,
                           -1e30,
                           inf,
                           -inf,
                           std::numeric_limits<double>::quiet_NaN(),
                           32767.5};
  const size_t n = sizeof values / sizeof values[0];
  for (int i = 0; i < v.nvox; ++i)
    v.data[i] = i % 3 == 0 ? values[(i / 3) % n] : i % 5000;
}

// A voxel-to-RAS mapping that puts the volume on the frame's own grid.
VoxelMapping MappingOf(const std::vector<SliceGeometry>& slices) {
  VoxelMapping m;
  m.carried = m.known = true;
  m.source = "NIfTI sform";
  dcmlib::FrameVoxelToRas(slices[0], slices.back(),
                          static_cast<int>(slices.size()), 1, m.toRas);
  return m;
}

// Aborts when a pixel of plane z lies outside the stored range.
void CheckWritten(DcmFileFormat& dcm, const Volume& v) {
  DcmDataset* ds = dcm.getDataset();
  DcmElement* pixels = nullptr;
  Uint16* words = nullptr;
  if (ds->findAndGetElement(DCM_PixelData, pixels).bad() ||
      pixels->getUint16Array(words).bad() || words == nullptr)
    return;
  Uint16 representation = 0;
  ds->findAndGetUint16(DCM_PixelRepresentation, representation);
  int lo = 0, hi = 0;
  StoredRange(ds, lo, hi);
  for (int i = 0; i < v.nx * v.ny; ++i) {
    const int value =
        representation == 1 ? static_cast<int16_t>(words[i]) : words[i];
    if (value < lo || value > hi) std::abort();
  }
}

void Convert(Series& frame) {
  std::string problem;
  dcmlib::OrderFrameSlices(frame);
  for (int z = 0; z < frame.GetSize(); ++z)
    dcmlib::CheckSliceNumbers(frame[z], problem);
  Uint16 rows = 0, cols = 0;
  frame[0]->getDataset()->findAndGetUint16(DCM_Rows, rows);
  frame[0]->getDataset()->findAndGetUint16(DCM_Columns, cols);
  // Small images only: the fuzzer's time goes into the headers.
  if (rows == 0 || cols == 0 || rows * cols > (1 << 16)) return;
  Volume v;
  v.InitMemory(cols, rows, frame.GetSize());
  FillVolume(v);
  std::vector<SliceGeometry> slices;
  if (dcmlib::ReadFrameGeometry(frame, slices, problem) && !slices.empty()) {
    GridMatch match;
    if (dcmlib::MatchGrid(slices, v, MappingOf(slices), match, problem)) {
      dcmlib::ApplyGridMatch(v, match);
      dcmlib::DescribeGridMatch(match);
    }
  }
  const FrameRange range = MeasureFrame(v);
  for (int z = 0; z < frame.GetSize() && z < v.nz; ++z) {
    if (!CheckSliceFits(frame[z], v.nx, v.ny, problem)) continue;
    std::unique_ptr<DcmFileFormat> parsed(dcmlib::TakeParsed(frame[z]));
    if (!parsed) {
      parsed.reset(new DcmFileFormat);
      if (dcmlib::LoadSource(frame[z], *parsed).bad()) continue;
    }
    const dcmlib::Encoding encoding =
        dcmlib::OutputEncoding(parsed->getDataset());
    if (!dcmlib::DecodePixels(parsed->getDataset(), problem) ||
        !CheckSliceFits(parsed.get(), v.nx, v.ny, problem))
      continue;
    MarkDerived(parsed.get(), "fuzz", range, 1, 0, problem);
    char series[] = "1.2.3.4";
    PixelTally tally;
    if (!ComposeDCM(parsed.get(), series, v, z, 1, 0, &tally, &problem))
      continue;
    CheckWritten(*parsed, v);
    if (!dcmlib::EncodePixels(parsed->getDataset(), encoding, problem))
      continue;
    char uid[100];
    dcmlib::GenerateUID(uid);
    std::string out = fuzzkit::Scratch() + "/out", path, bytes;
    dcmlib::EncodeNewDcmFile(&out[0], parsed.get(), series, z, false, uid, path,
                             bytes, problem);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const std::string made = fuzzkit::Scratch() + "/ref";
    mkdir(made.c_str(), 0700);
    mkdir((fuzzkit::Scratch() + "/out").c_str(), 0700);
    return made;
  }();
  fuzzkit::Put(folder + "/slice.dcm", data, size);
  FileList list;
  std::string name = folder;
  if (!list.MakeList(&name[0])) return 0;
  Series keys;
  char uid[65] = "";
  dcmlib::ReadDcmDirKeys(list, keys, &name[0], uid, false, true, 1 << 20);
  std::vector<Series> frames;
  if (keys.GetSize() > 0) dcmlib::ExtractFrames(keys, frames);
  for (Series& frame : frames)
    if (frame.GetSize() > 0) Convert(frame);
  for (int k = 0; k < keys.GetSize(); ++k) delete keys[k];
  return 0;
}
