// The plane geometry of a reference series, checked before its slices are
// ordered or placed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dicom/geometry.h"
#include "tests/dicom/fixtures.h"

namespace {

// Three axial slices 3 mm apart, or copies with edits, from one MR header.
class Stack {
 public:
  // Builds one slice for each entry of edits, and an empty entry keeps the defaults below. The
  // default positions repeat after three slices, so a fourth slice would lie on the first one
  // again unless its own edits move it.
  explicit Stack(const std::vector<Edits>& edits) {
    auto base = LoadSample("MR_small.dcm");
    const char* positions[] = {"0\\0\\0", "0\\0\\3", "0\\0\\6"};
    for (size_t k = 0; k < edits.size(); ++k) {
      // Each slice gets its own copy of the header, so an edit to one slice does not show up in
      // the others.
      owned_.emplace_back(new DcmFileFormat(*base));
      // The doubled backslash is one backslash in the value, the separator DICOM puts between the
      // values of an attribute.
      Edits all = {{DCM_ImagePositionPatient, positions[k % 3]},
                   {DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0"},
                   {DCM_PixelSpacing, "0.5\\0.5"}};
      // The caller's edits go in after the defaults and replace them by tag, so a case names just
      // what it breaks. In the cases below nullptr stands for an attribute left out.
      for (const auto& e : edits[k]) all[e.first] = e.second;
      ApplyEdits(owned_.back()->getDataset(), all);
      // The series gets a bare pointer to an object that owned_ keeps. It stays valid when owned_
      // grows, because only the unique_ptr moves, not the object it holds.
      series.Add(owned_.back().get());
    }
  }
  // Borrowed pointers, usable only while the Stack lives.
  OvrelArray<DcmFileFormat*> series;

 private:
  std::vector<std::unique_ptr<DcmFileFormat>> owned_;
};

// One slice of three gets the case's edit while the others keep the default axial geometry. A case
// can therefore fail on its own values or because it disagrees with its neighbours.
TEST(SeriesGeometry, BrokenSliceGeometryIsRefusedOnAnySlice) {
  struct Case {
    const char* name;
    Edits edit;
    const char* problem;  // part of the refusal; nullptr: accepted
  };
  // The turned slice has cosines of 0.999998, which is 1 - 0.002 * 0.002 / 2, so its vectors are
  // still unit and orthogonal and only the comparison with another slice can refuse it. The
  // accepted case has lengths of 1.0005 and 1 and a cosine of about 0.0009, all within 1e-3. Its
  // neighbours keep the exact axes, so it also shows that the comparison between slices tolerates
  // that much.
  const std::vector<Case> cases = {
      {"orientation of zeros",
       {{DCM_ImageOrientationPatient, "0\\0\\0\\0\\0\\0"}},
       "Image Orientation (Patient) \"0\\0\\0\\0\\0\\0\" does not hold two "
       "unit vectors (lengths 0 and 0)"},
      {"parallel vectors",
       {{DCM_ImageOrientationPatient, "1\\0\\0\\1\\0\\0"}},
       "are not orthogonal (cosine 1)"},
      {"a vector 1% long",
       {{DCM_ImageOrientationPatient, "1.01\\0\\0\\0\\1\\0"}},
       "does not hold two unit vectors (lengths 1.01 and 1)"},
      {"five cosines",
       {{DCM_ImageOrientationPatient, "1\\0\\0\\0\\1"}},
       "is not six finite numbers"},
      {"a cosine that is text",
       {{DCM_ImageOrientationPatient, "1\\0\\0\\0\\one\\0"}},
       "is not six finite numbers"},
      {"spacing 0",
       {{DCM_PixelSpacing, "0\\0.5"}},
       "Pixel Spacing \"0\\0.5\" is not two positive finite numbers"},
      {"negative spacing",
       {{DCM_PixelSpacing, "0.5\\-0.5"}},
       "is not two positive finite numbers"},
      {"one spacing", {{DCM_PixelSpacing, "0.5"}}, "Pixel Spacing \"0.5\""},
      {"infinite spacing",
       {{DCM_PixelSpacing, "inf\\0.5"}},
       "is not two positive finite numbers"},
      {"position of two values",
       {{DCM_ImagePositionPatient, "0\\0"}},
       "Image Position (Patient) \"0\\0\" is not three finite numbers"},
      {"position not a number",
       {{DCM_ImagePositionPatient, "0\\nan\\3"}},
       "is not three finite numbers"},
      {"no position beside an orientation",
       {{DCM_ImagePositionPatient, nullptr}},
       "Image Position (Patient) is absent, but Image Orientation (Patient) "
       "is given"},
      {"no spacing beside position and orientation",
       {{DCM_PixelSpacing, nullptr}},
       "Pixel Spacing is absent"},
      {"a slice of another plane",
       {{DCM_ImageOrientationPatient, "0\\1\\0\\0\\0\\-1"}},
       "differs from that of"},
      {"a slice turned by 0.002",
       {{DCM_ImageOrientationPatient,
         "0.999998\\0.002\\0\\-0.002\\0.999998\\0"}},
       "a slice of another plane"},
      {"a slice without any placement among placed ones",
       {{DCM_ImagePositionPatient, nullptr},
        {DCM_ImageOrientationPatient, nullptr}},
       "the series cannot be placed"},
      {"cosines within 1e-3 of unit and orthogonal",
       {{DCM_ImageOrientationPatient, "1.0005\\0\\0\\0.0009\\1\\0"}},
       nullptr},
      {"an empty Pixel Spacing on a slice counts as absent",
       {{DCM_PixelSpacing, ""}},
       "Pixel Spacing is absent"},
  };
  for (const Case& c : cases) {
    // With the first slice edited, the odd one comes before its good neighbours, and with the
    // second it comes after one. The refusal must hold the same words either way.
    for (int broken : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) +
                   (broken ? ", second slice" : ", first"));
      std::vector<Edits> edits(3);
      edits[broken] = c.edit;
      Stack stack(edits);
      std::string reason;
      const bool ok = dcmlib::CheckSeriesGeometry(stack.series, reason);
      EXPECT_EQ(ok, c.problem == nullptr) << reason;
      if (c.problem) {
        // Just a part of the message is compared, which leaves the rest of its wording free.
        EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
      }
    }
  }
}

// All three slices get the same edits here, since a series that mixes placed and unplaced slices
// is refused.
TEST(SeriesGeometry, SeriesWithoutPlaneGeometryAreAccepted) {
  // Pixel Spacing stays in this set, so a spacing alone does not make a slice count as placed. The
  // next set takes it out as well.
  const Edits none = {{DCM_ImagePositionPatient, nullptr},
                      {DCM_ImageOrientationPatient, nullptr}};
  Edits noSpacing = none;
  noSpacing[DCM_PixelSpacing] = nullptr;
  // Attributes that are present but empty are treated like absent ones.
  Edits empty = {{DCM_ImagePositionPatient, ""},
                 {DCM_ImageOrientationPatient, ""}};
  for (const Edits& e : {none, noSpacing, empty}) {
    Stack stack({e, e, e});
    std::string reason;
    EXPECT_TRUE(dcmlib::CheckSeriesGeometry(stack.series, reason)) << reason;
    // Passing the check does not mean that the slices can be placed. HasPlaneGeometry is what
    // tells the two apart.
    EXPECT_FALSE(dcmlib::HasPlaneGeometry(stack.series[0]));
  }
  // The first slice unplaced and the others placed is refused too.
  Stack mixed({none, {}, {}});
  std::string reason;
  EXPECT_FALSE(dcmlib::CheckSeriesGeometry(mixed.series, reason));
  EXPECT_NE(reason.find("are given, but not on"), std::string::npos) << reason;
  // HasPlaneGeometry judges a single slice, so it is true here although the series as a whole has
  // just been refused.
  EXPECT_TRUE(dcmlib::HasPlaneGeometry(mixed.series[1]));
}

}  // namespace

namespace {

// A frame's slices, 3 mm apart along z unless moved, all 64 x 64.
std::vector<dcmlib::SliceGeometry> Frame(int n, int moved = -1, double by = 0) {
  std::vector<dcmlib::SliceGeometry> slices(n);
  for (int z = 0; z < n; ++z) {
    dcmlib::SliceGeometry& s = slices[z];
    // The default moved of -1 matches no slice, as z starts at 0. Frame(5, 2, 1.0) puts the slices
    // at 0, 3, 7, 9 and 12 mm.
    s.position[2] = 3.0 * z + (z == moved ? by : 0);
    // Rows run along x and columns along y, so the slices are stacked along their normal, z.
    s.rowDir[0] = s.colDir[1] = 1;
    s.spacing[0] = s.spacing[1] = 0.5;
    s.rows = s.columns = 64;
    // The names count from 0 but the messages count slices from 1, so slice 3 is ref/2.dcm.
    s.source = "ref/" + std::to_string(z) + ".dcm";
  }
  return slices;
}

TEST(FrameGrid, AReferenceNoGridCoversIsNamed) {
  struct Case {
    const char* name;
    std::vector<dcmlib::SliceGeometry> slices;
    const char* problem;  // nullptr: a grid covers them
  };
  std::vector<dcmlib::SliceGeometry> smaller = Frame(4);
  // Only the rows change, which is why the message still gives 64 columns for this slice.
  smaller[2].rows = 32;
  // The expected figures fit equal steps drawn from the first slice to the last. Positions 0, 3,
  // 7, 9, 12 give steps of 12 / 4 = 3 mm, and the third slice lies 1 mm from its place at 6.
  // Positions 0, 3, 9 give steps of 4.5 mm, so the gap is reported on the slice before it, 1.5 mm
  // off. Two slices, here at 0 and 10 mm, always lie on such a line. An offset of 0.2 mm passes
  // and one of 1 mm does not.
  const std::vector<Case> cases = {
      {"even steps", Frame(5), nullptr},
      {"a slice 0.2 mm off a 3 mm step", Frame(5, 2, 0.2), nullptr},
      {"a slice 1 mm off", Frame(5, 2, 1.0),
       "not evenly spaced, so no volume's grid can cover them: slice 3 "
       "(ref/2.dcm) lies 1 mm off the line of equal steps of 3 mm"},
      {"a slice missing in the middle",
       {Frame(4)[0], Frame(4)[1], Frame(4)[3]},
       "slice 2 (ref/1.dcm) lies 1.5 mm off"},
      {"two slices", Frame(2, 1, 7.0), nullptr},
      {"a slice of another size", smaller,
       "the reference's slices differ in size: slice 3 (ref/2.dcm) has 32 "
       "rows and 64 columns, slice 1 (ref/0.dcm) 64 and 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_EQ(dcmlib::CheckFrameGrid(c.slices, reason), c.problem == nullptr)
        << reason;
    if (c.problem) {
      EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
    }
  }
}

}  // namespace
