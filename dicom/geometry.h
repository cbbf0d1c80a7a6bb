// Where a reference frame's pixels lie, and the placement of a volume on
// the grid of a reference frame: which volume axis, in which direction,
// runs along the reference's columns, rows and planes, found from the
// volume's voxel-to-patient mapping and the slices' Image Position, Image
// Orientation and Pixel Spacing.
#pragma once

#include <string>
#include <vector>

#include "ovrel/OvrelArray.h"
#include "ovrel/volumefile.h"

class DcmFileFormat;
class DcmItem;
class Volume;

namespace dcmlib {

// Largest distance, in voxels along each volume axis, between a reference
// pixel's position and the volume voxel it is put on.
constexpr double kGridTolerance = 0.1;

// Where a reference slice's pixels lie, in DICOM patient coordinates (LPS).
struct SliceGeometry {
  double position[3] = {};  // centre of the first pixel (column 0, row 0)
  double rowDir[3] = {};    // direction of increasing column index
  double colDir[3] = {};    // direction of increasing row index
  double spacing[2] = {};   // between rows, between columns (mm)
  int rows = 0;
  int columns = 0;
  std::string source;  // the file it was read from, for messages
};

// For each reference direction (0 columns, 1 rows, 2 planes), the volume
// axis (0 i, 1 j, 2 k) that runs along it and whether it runs backwards.
struct GridMatch {
  int axis[3] = {0, 1, 2};
  bool reversed[3] = {false, false, false};
  bool operator==(const GridMatch& o) const;
};

// Reads one slice's geometry from its data set: false when Image
// Position, Image Orientation or Pixel Spacing is missing or not finite.
bool ReadSliceGeometry(DcmItem* dataset, SliceGeometry& slice);

// Reads the geometry of every slice of a frame from the reference files.
bool ReadFrameGeometry(OvrelArray<DcmFileFormat*>& frame,
                       std::vector<SliceGeometry>& slices, std::string& reason);

// The slice normal, row direction x column direction (LPS).
void SliceNormal(const SliceGeometry& slice, double normal[3]);

// The voxel-to-patient mapping of a frame's grid, in NIfTI's RAS+
// millimetres (DICOM's LPS with the first two axes reversed): voxel
// (i, j, k) is column i, row j of slice k of a frame of `count` slices
// from `first` to `last`, evenly stepped; a frame of one slice steps
// `thickness` along the slice normal (row direction x column direction).
void FrameVoxelToRas(const SliceGeometry& first, const SliceGeometry& last,
                     int count, double thickness, double toRas[4][4]);

// Finds how the volume lies on the frame's grid: every reference pixel
// must fall within kGridTolerance of a voxel, and the volume must cover
// the frame exactly (as many voxels along each axis as the frame has
// columns, rows and slices).  False, with the reason, when it does not.
bool MatchGrid(const std::vector<SliceGeometry>& slices, const Volume& volume,
               const VoxelMapping& mapping, GridMatch& match,
               std::string& reason);

// The volume's voxel coordinates (i, j, k; 3 doubles per column) of the
// centre of every pixel of row `row` of the slice, through the inverse of
// the mapping: where that row is sampled when the volume is resampled onto
// the reference.  False when the mapping cannot be inverted.
bool RowVoxelCoordinates(const SliceGeometry& slice,
                         const VoxelMapping& mapping, int row, double* ijk);

// Reorders the volume into the reference's order: x along the columns, y
// along the rows, z along the frame's slices.  A match that keeps the
// axes only mirrors them, in place; a volume of no voxels (a frame not
// read yet) takes the size and voxel size it has on the grid.
void ApplyGridMatch(Volume& volume, const GridMatch& match);

// "columns = +i, rows = -j, planes = +k".
std::string DescribeGridMatch(const GridMatch& match);

// ---- Slice geometry of a reference series ---------------------------------

// Largest departure from a unit vector, from orthogonality, and from the
// first slice's orientation (per direction cosine) that a slice's plane
// geometry may show.
constexpr double kOrientationTolerance = 1e-3;

// Checks the plane geometry that the slices of a series carry, once for
// every command, before the slices are ordered or placed: Image Position
// (Patient) must be three finite numbers; Image Orientation (Patient) six
// finite numbers, two unit vectors (within kOrientationTolerance) that are
// orthogonal (their dot product within it) and within it of the first
// slice's orientation (else a slice of another plane); Pixel Spacing two
// positive finite numbers.  A series may lack plane geometry altogether
// (a secondary capture, say: no Image Position or Orientation on any
// slice), but a slice that has one of the two and not the other, or not
// Pixel Spacing beside them, or a series where only some slices are
// placed, is refused.  An empty value counts as absent.  False, with the
// reason naming the slice's file and the attribute.
bool CheckSeriesGeometry(OvrelArray<DcmFileFormat*>& series,
                         std::string& reason);

// True when the slice carries Image Position and Image Orientation
// (Patient): once CheckSeriesGeometry has passed, whether the series can be
// placed in patient space.
bool HasPlaneGeometry(DcmFileFormat* slice);

// Whether the slices of a frame, as ReadFrameGeometry reads them, make a
// grid that one volume can cover: every slice of the first's size, and the
// first pixels of the slices on the line from the first slice's to the
// last's, in equal steps (within kGridTolerance of a step).  A reference
// that is not is at fault whatever the volume: false, with the reason
// naming the slice and its file.
bool CheckFrameGrid(const std::vector<SliceGeometry>& slices,
                    std::string& reason);

}  // namespace dcmlib
