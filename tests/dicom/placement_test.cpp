// The placement of a volume on reference frames, as data: for volumes
// stored in every axis order and direction on a reference frame (axial
// and oblique), the match found from the volume's mapping must put each
// voxel on the reference pixel at its patient position; grids that do not
// coincide are refused with the reason; volumes without a mapping go in
// plane order with the flips, and the notes say what was done.
#include "dicom/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ovrel/ovrelvolume.h"

namespace {

using dcmlib::FrameGrid;
using dcmlib::GridMatch;
using dcmlib::Placement;
using dcmlib::PlacementRules;
using dcmlib::SliceGeometry;

const int kColumns = 3, kRows = 4, kSlices = 5;

// A frame of kSlices slices of kColumns x kRows pixels, 0.7 mm between
// columns, 0.8 mm between rows and 2 mm between slices, with the given
// row and column directions (LPS).
FrameGrid Frame(const double row[3], const double col[3],
                int slices = kSlices) {
  FrameGrid grid;
  grid.slices = slices;
  double normal[3] = {row[1] * col[2] - row[2] * col[1],
                      row[2] * col[0] - row[0] * col[2],
                      row[0] * col[1] - row[1] * col[0]};
  for (int z = 0; z < slices; ++z) {
    SliceGeometry s;
    for (int a = 0; a < 3; ++a) {
      s.rowDir[a] = row[a];
      s.colDir[a] = col[a];
      s.position[a] = (a == 0 ? 10 : a == 1 ? -20 : 30) + 2.0 * z * normal[a];
    }
    s.spacing[0] = 0.8;
    s.spacing[1] = 0.7;
    s.rows = kRows;
    s.columns = kColumns;
    grid.geometry.push_back(s);
  }
  return grid;
}

// RAS+ position of reference pixel (column c, row r) of slice s.
void RasOf(const FrameGrid& grid, double c, double r, double s, double out[3]) {
  const SliceGeometry& g = grid.geometry[0];
  double normal[3];
  dcmlib::SliceNormal(g, normal);
  for (int a = 0; a < 3; ++a) {
    const double lps = g.position[a] + c * g.spacing[1] * g.rowDir[a] +
                       r * g.spacing[0] * g.colDir[a] + s * 2.0 * normal[a];
    out[a] = a < 2 ? -lps : lps;
  }
}

// `v` becomes a volume holding the frame's grid in another order: reference
// direction d (columns, rows, planes) along volume axis stored.axis[d],
// backwards when stored.reversed[d].  Each voxel holds the index of the
// reference pixel it lies on; `mapping` gets the volume's voxel-to-RAS mapping,
// shifted by `shift` voxels along i.
void Stored(const FrameGrid& grid, const GridMatch& stored, Volume& v,
            VoxelMapping& mapping, double shift = 0) {
  const int ref[3] = {kColumns, kRows, grid.slices};
  int size[3];
  for (int d = 0; d < 3; ++d) size[stored.axis[d]] = ref[d];
  v.InitMemory(size[0], size[1], size[2]);
  // The reference index of volume voxel (i, j, k).
  auto reference = [&](const double idx[3], double out[3]) {
    for (int d = 0; d < 3; ++d) {
      const double at = idx[stored.axis[d]];
      out[d] = stored.reversed[d] ? ref[d] - 1 - at : at;
    }
  };
  for (int k = 0; k < size[2]; ++k)
    for (int j = 0; j < size[1]; ++j)
      for (int i = 0; i < size[0]; ++i) {
        const double idx[3] = {double(i), double(j), double(k)};
        double r[3];
        reference(idx, r);
        v.data[(k * size[1] + j) * size[0] + i] =
            (r[2] * kRows + r[1]) * kColumns + r[0];
      }
  mapping = VoxelMapping();
  mapping.carried = mapping.known = true;
  mapping.header = "NIfTI header";
  mapping.source = "NIfTI sform";
  double origin[3], zero[3] = {shift, 0, 0};
  double r0[3];
  reference(zero, r0);
  RasOf(grid, r0[0], r0[1], r0[2], origin);
  for (int a = 0; a < 3; ++a) {
    double unit[3] = {shift, 0, 0}, r[3], p[3];
    unit[a] += 1;
    reference(unit, r);
    RasOf(grid, r[0], r[1], r[2], p);
    for (int row = 0; row < 3; ++row)
      mapping.toRas[row][a] = p[row] - origin[row];
  }
  for (int row = 0; row < 3; ++row) mapping.toRas[row][3] = origin[row];
  mapping.toRas[3][3] = 1;
}

GridMatch Match(int a0, bool r0, int a1, bool r1, int a2, bool r2) {
  GridMatch m;
  m.axis[0] = a0;
  m.axis[1] = a1;
  m.axis[2] = a2;
  m.reversed[0] = r0;
  m.reversed[1] = r1;
  m.reversed[2] = r2;
  return m;
}

const double kAxialRow[3] = {1, 0, 0}, kAxialCol[3] = {0, 1, 0};
// Rotated by 30 degrees about the first axis and 20 about the third.
const double kObliqueRow[3] = {0.9396926, 0.3213938, 0.1169778};
const double kObliqueCol[3] = {-0.3420201, 0.8830222, 0.3213938};

TEST(PlaceOnGrids, EveryStoredOrderLandsOnTheReferencePixels) {
  struct Case {
    const char* name;
    const double* row;
    const double* col;
    GridMatch stored;
    const char* described;
    int slices = kSlices;
  };
  const Case cases[] = {
      {"LPS, as the reference", kAxialRow, kAxialCol,
       Match(0, false, 1, false, 2, false),
       "columns = +i, rows = +j, planes = +k"},
      {"RAS (dcm2niix)", kAxialRow, kAxialCol,
       Match(0, true, 1, true, 2, false),
       "columns = -i, rows = -j, planes = +k"},
      {"LIA", kAxialRow, kAxialCol, Match(0, false, 2, true, 1, true),
       "columns = +i, rows = -k, planes = -j"},
      {"planes reversed", kAxialRow, kAxialCol,
       Match(0, false, 1, false, 2, true),
       "columns = +i, rows = +j, planes = -k"},
      {"axes rotated", kAxialRow, kAxialCol, Match(1, false, 2, false, 0, true),
       "columns = +j, rows = +k, planes = -i"},
      {"oblique", kObliqueRow, kObliqueCol, Match(0, true, 1, false, 2, false),
       "columns = -i, rows = +j, planes = +k"},
      {"oblique, transposed", kObliqueRow, kObliqueCol,
       Match(1, false, 0, true, 2, true),
       "columns = +j, rows = -i, planes = -k"},
      // One slice: the planes run along the axis left, forwards.
      {"one slice", kObliqueRow, kObliqueCol,
       Match(1, true, 0, false, 2, false),
       "columns = -j, rows = +i, planes = +k", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameGrid grid = Frame(c.row, c.col, c.slices);
    VoxelMapping mapping;
    Volume v;
    Stored(grid, c.stored, v, mapping);
    Placement placement;
    std::string reason;
    PlacementRules rules;
    rules.flip[0] = true;  // ignored: the mapping places the volume
    ASSERT_TRUE(
        dcmlib::PlaceOnGrids({grid}, &v, mapping, rules, placement, reason))
        << reason;
    EXPECT_TRUE(placement.byMapping);
    ASSERT_EQ(placement.frames.size(), 1u);
    EXPECT_TRUE(placement.frames[0].match == c.stored)
        << dcmlib::DescribeGridMatch(placement.frames[0].match);
    ASSERT_EQ(placement.frames[0].notes.size(), 1u);
    EXPECT_EQ(placement.frames[0].notes[0].text,
              std::string("Frame 1 placed by the NIfTI sform: ") + c.described);
    EXPECT_FALSE(placement.frames[0].notes[0].warning);
    EXPECT_EQ(placement.PlanesStay(), c.stored.axis[2] == 2);

    // Placed, every voxel is on its reference pixel, in reference order.
    Volume shape;
    shape.nx = v.nx;
    shape.ny = v.ny;
    shape.nz = v.nz;
    dcmlib::ApplyGridMatch(v, placement.frames[0].match);
    ASSERT_EQ(v.nx, kColumns);
    ASSERT_EQ(v.ny, kRows);
    ASSERT_EQ(v.nz, c.slices);
    for (int n = 0; n < v.nvox; ++n) ASSERT_EQ(v.data[n], n) << n;
    // A frame not read yet takes the same size on the grid.
    dcmlib::ApplyGridMatch(shape, placement.frames[0].match);
    EXPECT_EQ(shape.nx, kColumns);
    EXPECT_EQ(shape.ny, kRows);
    EXPECT_EQ(shape.nz, c.slices);
  }
}

// A plane read alone, placed with PlaneOfFrame, is the plane of the frame
// placed whole.
TEST(PlaceOnGrids, PlaneReadAloneIsThePlaneOfTheWholeFrame) {
  const FrameGrid grid = Frame(kAxialRow, kAxialCol);
  VoxelMapping mapping;
  const GridMatch stored = Match(1, true, 0, false, 2, true);
  Volume whole, file;
  Stored(grid, stored, whole, mapping);
  file = whole;
  Placement placement;
  std::string reason;
  ASSERT_TRUE(dcmlib::PlaceOnGrids({grid}, &whole, mapping, PlacementRules(),
                                   placement, reason))
      << reason;
  ASSERT_TRUE(placement.PlanesStay());
  dcmlib::ApplyGridMatch(whole, placement.frames[0].match);
  const int plane = file.nx * file.ny;
  for (int z = 0; z < kSlices; ++z) {
    int filePlane = -1;
    const GridMatch inPlane =
        dcmlib::PlaneOfFrame(placement.frames[0].match, file.nz, z, filePlane);
    Volume one;
    one.InitMemory(file.nx, file.ny, 1);
    for (int n = 0; n < plane; ++n)
      one.data[n] = file.data[filePlane * plane + n];
    dcmlib::ApplyGridMatch(one, inPlane);
    for (int n = 0; n < plane; ++n)
      ASSERT_EQ(one.data[n], whole.data[z * plane + n]) << z << " " << n;
  }
}

TEST(PlaceOnGrids, GridsThatDoNotCoincideAreRefused) {
  const std::string grid =
      "Frame 1: the volume's grid does not coincide with the reference's: ";
  const std::string hint = ".  --no-geometry writes its planes in file order";
  struct Case {
    const char* name;
    double shift;      // voxels along i
    double scale;      // of the mapping's first column
    int slices;        // of the reference frame (the volume has kSlices)
    const char* text;  // in the reason
  };
  const Case cases[] = {
      {"half a voxel off", 0.5, 1, kSlices,
       "pixel (column 0, row 0) of slice 1 lies at voxel (-0.50, 0.00, 0.00)"},
      {"other spacing", 0, 1.5, kSlices,
       "one step along the reference's columns is a step of (0.667, 0, 0) "
       "voxels in the volume"},
      {"a plane short", 0, 1, kSlices + 1,
       "the volume has 5 voxels along k, the reference 6 planes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoxelMapping mapping;
    Volume v;
    Stored(Frame(kAxialRow, kAxialCol), GridMatch(), v, mapping, c.shift);
    for (int r = 0; r < 3; ++r) mapping.toRas[r][0] *= c.scale;
    PlacementRules rules;
    rules.planeOrderOption = "--no-geometry";
    Placement placement;
    std::string reason;
    EXPECT_FALSE(dcmlib::PlaceOnGrids({Frame(kAxialRow, kAxialCol, c.slices)},
                                      &v, mapping, rules, placement, reason));
    EXPECT_EQ(reason.find(grid + c.text), 0u) << reason;
    EXPECT_NE(reason.find(hint), std::string::npos) << reason;
    EXPECT_TRUE(placement.frames.empty());
  }
  // A mapping that cannot be inverted.
  VoxelMapping flat;
  Volume v;
  Stored(Frame(kAxialRow, kAxialCol), GridMatch(), v, flat);
  for (int r = 0; r < 3; ++r) flat.toRas[r][2] = 0;
  Placement placement;
  std::string reason;
  EXPECT_FALSE(dcmlib::PlaceOnGrids({Frame(kAxialRow, kAxialCol)}, &v, flat,
                                    PlacementRules(), placement, reason));
  EXPECT_EQ(reason,
            grid + "the volume's voxel-to-patient mapping cannot be inverted");
}

// Frame 2 of two refused: frame 1's placement and notes are kept for the
// command to print before the error.
TEST(PlaceOnGrids, RefusalKeepsTheFramesPlacedBefore) {
  VoxelMapping mapping;
  Volume v[2];
  Stored(Frame(kAxialRow, kAxialCol), GridMatch(), v[0], mapping);
  v[1] = v[0];
  Placement placement;
  std::string reason;
  EXPECT_FALSE(dcmlib::PlaceOnGrids(
      {Frame(kAxialRow, kAxialCol), Frame(kObliqueRow, kObliqueCol)}, v,
      mapping, PlacementRules(), placement, reason));
  EXPECT_EQ(reason.rfind("Frame 2: the volume's grid does not coincide", 0), 0u)
      << reason;
  ASSERT_EQ(placement.frames.size(), 1u);
  EXPECT_EQ(placement.AllNotes().size(), 1u);
}

// Without a mapping taken, planes go in file order with the flips; a
// frame must hold a slice for every plane, and the notes tell what the
// command does with the options it has.
TEST(PlaceOnGrids, PlaneOrderTakesTheFlipsAndCountsTheSlices) {
  VoxelMapping nifti;  // a NIfTI file without sform and qform
  nifti.carried = true;
  nifti.header = "NIfTI header";
  nifti.missing = "neither an sform nor a qform";
  VoxelMapping placed;
  Volume v;
  Stored(Frame(kAxialRow, kAxialCol), GridMatch(), v, placed);
  const VoxelMapping none;  // ANALYZE, 4dfp
  struct Case {
    const char* name;
    const VoxelMapping& mapping;
    bool byMapping;
    std::string flipOptions;
    int slices;
    bool ok;
    std::vector<std::string> notes;  // warnings all
  };
  const Case cases[] = {
      {"ANALYZE", none, true, "-x -y -z", kSlices, true, {}},
      {"NIfTI without forms",
       nifti,
       true,
       "-x -y -z",
       kSlices,
       true,
       {"The NIfTI header has neither an sform nor a qform: planes are "
        "written in file order, -x -y -z apply"}},
      {"... in a command without flips",
       nifti,
       true,
       "",
       kSlices,
       true,
       {"The NIfTI header has neither an sform nor a qform: planes are "
        "written in file order"}},
      {"--no-geometry", placed, false, "-x -y -z", kSlices, true, {}},
      {"slices beyond the planes",
       none,
       true,
       "-x -y -z",
       kSlices + 2,
       true,
       {"Frame 1 holds 7 slices and the volume 5 planes: slices 6 to 7 are "
        "not written"}},
      {"a slice short", none, true, "-x -y -z", kSlices - 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementRules rules;
    rules.byMapping = c.byMapping;
    rules.flip[1] = rules.flip[2] = true;
    rules.flipOptions = c.flipOptions;
    FrameGrid grid;
    grid.slices = c.slices;
    Placement placement;
    std::string reason;
    EXPECT_FALSE(dcmlib::NeedsGeometry(c.mapping, rules));
    ASSERT_EQ(
        dcmlib::PlaceOnGrids({grid}, &v, c.mapping, rules, placement, reason),
        c.ok);
    if (!c.ok) {
      EXPECT_EQ(reason, "Frame 1 holds 4 slices, but the volume has 5 planes");
      continue;
    }
    EXPECT_FALSE(placement.byMapping);
    EXPECT_TRUE(placement.frames[0].match == Match(0, false, 1, true, 2, true));
    std::vector<std::string> notes;
    for (const dcmlib::PlacementNote& note : placement.AllNotes()) {
      EXPECT_TRUE(note.warning);
      notes.push_back(note.text);
    }
    EXPECT_EQ(notes, c.notes);
  }
  // The flips are ignored, with a word, when the mapping places the volume.
  PlacementRules rules;
  rules.flip[0] = true;
  rules.flipOptions = "-x -y -z";
  rules.planeOrderOption = "--no-geometry";
  EXPECT_TRUE(dcmlib::NeedsGeometry(placed, rules));
  Placement placement;
  std::string reason;
  ASSERT_TRUE(dcmlib::PlaceOnGrids({Frame(kAxialRow, kAxialCol)}, &v, placed,
                                   rules, placement, reason));
  ASSERT_EQ(placement.notes.size(), 1u);
  EXPECT_EQ(placement.notes[0].text,
            "-x -y -z are ignored: the NIfTI header places the volume "
            "(--no-geometry uses them)");
  EXPECT_TRUE(placement.frames[0].match == GridMatch());
}

}  // namespace
