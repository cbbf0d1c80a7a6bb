/*
 * Turns the plane attributes of slices into positions in patient space and decides whether a
 * volume's voxels lie on the same grid. Slice geometry is read from each file or expanded frame,
 * and the first and last slice then give a voxel-to-patient matrix. MatchGrid carries that grid
 * through the inverse of the volume's mapping into a GridMatch, which ApplyGridMatch uses to put
 * the voxels in the slices' order. SliceGeometry stays in DICOM's LPS axes; the change to RAS+
 * comes where a point or matrix is built. CheckSeriesGeometry and CheckFrameGrid need no volume.
 */
#include "dicom/geometry.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "dicom/enhanced.h"
#include "ovrel/ovrelvolume.h"

namespace dcmlib {

namespace {

using Vec = std::array<double, 3>;

// Reads the first n values of a multi-valued attribute one by one. A missing, unreadable or
// non-finite value fails the whole read, and out may then be partly filled.
bool ReadNumbers(DcmItem* ds, const DcmTagKey& tag, double* out, int n) {
  for (int i = 0; i < n; ++i) {
    Float64 v = 0;
    if (ds->findAndGetFloat64(tag, v, i).bad() || !std::isfinite(v))
      return false;
    out[i] = v;
  }
  return true;
}

// The inverse of the volume's mapping: RAS+ millimetres to voxel indices.
class ToVoxel {
 public:
  // False when the mapping cannot be inverted.
  bool Init(const double m[4][4]) {
    const double a = m[0][0], b = m[0][1], c = m[0][2];
    const double d = m[1][0], e = m[1][1], f = m[1][2];
    const double g = m[2][0], h = m[2][1], k = m[2][2];
    // The determinant of the 3x3 part is the signed volume of a voxel; near zero means that two
    // axes coincide or one has no length, so no inverse exists.
    const double det =
        a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
    // Each entry of the inverse is a cofactor of the transposed matrix divided by det. The
    // translation is kept apart in t_, so that points and displacements can share these rows.
    inv_[0] = {(e * k - f * h) / det, (c * h - b * k) / det,
               (b * f - c * e) / det};
    inv_[1] = {(f * g - d * k) / det, (a * k - c * g) / det,
               (c * d - a * f) / det};
    inv_[2] = {(d * h - e * g) / det, (b * g - a * h) / det,
               (a * e - b * d) / det};
    for (int r = 0; r < 3; ++r) t_[r] = m[r][3];
    return true;
  }
  // Voxel indices of a point in RAS+.
  Vec Point(const Vec& ras) const {
    // A point loses the translation before the inverse is applied, whereas a displacement goes to
    // Apply directly because it has no origin. Both need an Init that returned true.
    return Apply({ras[0] - t_[0], ras[1] - t_[1], ras[2] - t_[2]});
  }
  // Voxel steps of a displacement in RAS+.
  Vec Apply(const Vec& d) const {
    Vec out;
    for (int r = 0; r < 3; ++r)
      out[r] = inv_[r][0] * d[0] + inv_[r][1] * d[1] + inv_[r][2] * d[2];
    return out;
  }

 private:
  std::array<Vec, 3> inv_;
  Vec t_;
};

// DICOM's patient axes (LPS) and NIfTI's (RAS+) differ in the direction
// of the first two.
const double kLpsToRas[3] = {-1, -1, 1};

// Centre of pixel (column i, row j) of a slice, in RAS+.
Vec PixelAt(const SliceGeometry& s, double i, double j) {
  // The column index moves along rowDir by spacing[1], the row index along colDir by spacing[0],
  // since Pixel Spacing gives the distance between rows first. With position (10, 20, 30), rowDir
  // (1, 0, 0) and spacing {0.5, 0.8}, pixel i = 2, j = 0 is (11.6, 20, 30) in LPS and (-11.6, -20,
  // 30) in RAS+.
  Vec p;
  for (int a = 0; a < 3; ++a)
    p[a] = kLpsToRas[a] * (s.position[a] + i * s.spacing[1] * s.rowDir[a] +
                           j * s.spacing[0] * s.colDir[a]);
  return p;
}

std::string Format(const char* fmt, double a, double b, double c) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// Indexed by the frame's direction: entry 0 is a step to the next column, 1 to the next row, 2 to
// the next slice. kAxis below is indexed by the volume's axis instead.
const char* const kDirection[3] = {"columns", "rows", "planes"};
const char kAxis[3] = {'i', 'j', 'k'};

}  // namespace

bool GridMatch::operator==(const GridMatch& o) const {
  for (int d = 0; d < 3; ++d)
    if (axis[d] != o.axis[d] || reversed[d] != o.reversed[d]) return false;
  return true;
}

bool ReadSliceGeometry(DcmItem* ds, SliceGeometry& g) {
  // Clears whatever the caller's struct held, source included, so a caller sets source after this
  // call.
  g = SliceGeometry();
  double orientation[6];
  Uint16 rows = 0, cols = 0;
  // Absent Rows or Columns leave a size of 0 and do not fail the read; only position, orientation
  // and spacing decide the result.
  ds->findAndGetUint16(DCM_Rows, rows);
  ds->findAndGetUint16(DCM_Columns, cols);
  g.rows = rows;
  g.columns = cols;
  if (!ReadNumbers(ds, DCM_ImagePositionPatient, g.position, 3) ||
      !ReadNumbers(ds, DCM_ImageOrientationPatient, orientation, 6) ||
      !ReadNumbers(ds, DCM_PixelSpacing, g.spacing, 2))
    return false;
  for (int a = 0; a < 3; ++a) {
    // The first three of the six values point along a row (increasing column), the last three down
    // a column (increasing row).
    g.rowDir[a] = orientation[a];
    g.colDir[a] = orientation[3 + a];
  }
  return true;
}

// Fills slices in the order of frame, one entry each. It stops at the first slice that cannot be
// read, leaving the later entries at their defaults.
bool ReadFrameGeometry(OvrelArray<DcmFileFormat*>& frame,
                       std::vector<SliceGeometry>& slices,
                       std::string& reason) {
  slices.assign(frame.GetSize(), SliceGeometry());
  for (int z = 0; z < frame.GetSize(); ++z) {
    // Declared outside the branch below because ds may point into it until the geometry has been
    // read.
    DcmFileFormat dcm;
    const char* path = dcmlib::SourcePath(frame[z]);
    // A frame of a multi-frame image holds its geometry, read from its
    // functional groups; a slice of its own is read from its file.
    DcmDataset* ds = frame[z]->getDataset();
    if (dcmlib::EnhancedFrameIndex(frame[z]) < 0) {
      if (dcmlib::LoadSource(frame[z], dcm).bad()) {
        reason = std::string("cannot read ") + path;
        return false;
      }
      ds = dcm.getDataset();
    }
    if (!ReadSliceGeometry(ds, slices[z])) {
      reason = std::string(path) +
               ": Image Position, Image Orientation or Pixel Spacing is "
               "missing, so the volume cannot be placed on it";
      return false;
    }
    slices[z].source = path;
  }
  return true;
}

// The cross product of row and column direction, in LPS. It is not normalised, so it has unit
// length only when the two directions are orthogonal unit vectors.
void SliceNormal(const SliceGeometry& slice, double normal[3]) {
  const double* row = slice.rowDir;
  const double* col = slice.colDir;
  normal[0] = row[1] * col[2] - row[2] * col[1];
  normal[1] = row[2] * col[0] - row[0] * col[2];
  normal[2] = row[0] * col[1] - row[1] * col[0];
}

void FrameVoxelToRas(const SliceGeometry& first, const SliceGeometry& last,
                     int count, double thickness, double toRas[4][4]) {
  const double* row = first.rowDir;  // along increasing column index
  const double* col = first.colDir;  // along increasing row index
  double normal[3];
  SliceNormal(first, normal);
  for (int a = 0; a < 3; ++a) {
    // The slice step comes from the positions, not from the thickness, so gaps and a stacking
    // order against the normal are kept: 11 slices from z = 0 to z = 30 step by 3 mm. With a
    // single slice there is nothing to measure and the normal times thickness stands in.
    const double step =
        count > 1 ? (last.position[a] - first.position[a]) / (count - 1)
                  : normal[a] * thickness;
    // Matrix columns 0 to 2 hold the millimetres of one step in column, row and slice index;
    // column 3 holds the centre of the first slice's first pixel.
    toRas[a][0] = kLpsToRas[a] * row[a] * first.spacing[1];
    toRas[a][1] = kLpsToRas[a] * col[a] * first.spacing[0];
    toRas[a][2] = kLpsToRas[a] * step;
    toRas[a][3] = kLpsToRas[a] * first.position[a];
  }
  toRas[3][0] = toRas[3][1] = toRas[3][2] = 0;
  toRas[3][3] = 1;
}

// Writes three voxel coordinates per column, so ijk must have room for 3 * slice.columns doubles.
// They are fractional and not limited to the volume. Nothing is written when the mapping is
// unknown or cannot be inverted.
bool RowVoxelCoordinates(const SliceGeometry& slice,
                         const VoxelMapping& mapping, int row, double* ijk) {
  ToVoxel toVoxel;
  if (!mapping.known || !toVoxel.Init(mapping.toRas)) return false;
  // Along a row the coordinates step evenly: one step per column.
  const Vec start = toVoxel.Point(PixelAt(slice, 0, row));
  // Both mappings are affine, so two neighbouring pixels determine the whole row and no further
  // point has to be transformed.
  const Vec next = toVoxel.Point(PixelAt(slice, 1, row));
  for (int c = 0; c < slice.columns; ++c)
    for (int a = 0; a < 3; ++a)
      ijk[3 * c + a] = start[a] + c * (next[a] - start[a]);
  return true;
}

// Finds, for each direction of the frame's grid, the volume axis that runs along it and whether it
// runs backwards, then verifies sizes and corners. Use match only after true: a failure can leave
// it partly set.
bool MatchGrid(const std::vector<SliceGeometry>& slices, const Volume& volume,
               const VoxelMapping& mapping, GridMatch& match,
               std::string& reason) {
  ToVoxel toVoxel;
  if (slices.empty() || !mapping.known || !toVoxel.Init(mapping.toRas)) {
    reason = "the volume's voxel-to-patient mapping cannot be inverted";
    return false;
  }
  const SliceGeometry& first = slices[0];
  // One step along each direction of the frame's grid, in the volume's
  // voxels.  One slice only: the remaining axis, forwards.
  double grid[4][4];
  FrameVoxelToRas(first, slices.back(), static_cast<int>(slices.size()), 1,
                  grid);
  Vec step[3];
  for (int d = 0; d < 3; ++d)
    step[d] = toVoxel.Apply({grid[0][d], grid[1][d], grid[2][d]});
  // With one slice the third step would rest on the placeholder thickness of 1, so only the two
  // in-plane directions are tested.
  const int dirs = slices.size() > 1 ? 3 : 2;
  bool used[3] = {false, false, false};
  for (int d = 0; d < dirs; ++d) {
    // The largest component names the candidate axis. A step of (0, -1, 0) voxels gives axis 1,
    // reversed; a step of (0.7, 0.7, 0) is refused because no component is near one voxel.
    int best = 0;
    for (int a = 1; a < 3; ++a)
      if (std::fabs(step[d][a]) > std::fabs(step[d][best])) best = a;
    bool unit = std::fabs(std::fabs(step[d][best]) - 1) <= kGridTolerance;
    for (int a = 0; a < 3; ++a)
      if (a != best && std::fabs(step[d][a]) > kGridTolerance) unit = false;
    // An axis may serve one direction only, which makes match.axis a permutation of 0, 1 and 2;
    // ApplyGridMatch relies on that.
    if (!unit || used[best]) {
      reason =
          std::string("one step along the reference's ") + kDirection[d] +
          " is a step of " +
          Format("(%.3g, %.3g, %.3g)", step[d][0], step[d][1], step[d][2]) +
          " voxels in the volume, not one voxel along one axis "
          "(other spacing or orientation)";
      return false;
    }
    used[best] = true;
    match.axis[d] = best;
    match.reversed[d] = step[d][best] < 0;
  }
  if (dirs == 2) {
    // The two directions above have taken different axes, so exactly one is left.
    match.axis[2] = !used[0] ? 0 : !used[1] ? 1 : 2;
    match.reversed[2] = false;
  }

  // The volume must cover the frame exactly, starting at a corner.
  const int size[3] = {volume.nx, volume.ny, volume.nz};
  const int want[3] = {first.columns, first.rows,
                       static_cast<int>(slices.size())};
  for (int d = 0; d < 3; ++d) {
    const int a = match.axis[d];
    // Sizes are compared through the permutation: an image of 256 columns whose columns run along
    // j needs ny = 256.
    if (size[a] != want[d]) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "the volume has %d voxels along %c, the reference %d %s",
                    size[a], kAxis[a], want[d], kDirection[d]);
      reason = text;
      return false;
    }
  }
  // Every corner of every slice on the voxel predicted for it.
  for (size_t z = 0; z < slices.size(); ++z) {
    // A small error in a step passes the tests above but grows with the index, and inner slices
    // took no part in the grid. Checking each slice's corners catches both, as well as a shifted
    // origin; pixels between corners cannot be further off, the mapping being affine.
    const SliceGeometry& s = slices[z];
    if (s.rows != first.rows || s.columns != first.columns) {
      reason = "the frame's slices differ in size";
      return false;
    }
    for (int corner = 0; corner < 4; ++corner) {
      // Bit 0 of corner picks the last column and bit 1 the last row, so 0 to 3 visit all four
      // corners.
      const int i = (corner & 1) ? s.columns - 1 : 0;
      const int j = (corner & 2) ? s.rows - 1 : 0;
      const int ref[3] = {i, j, static_cast<int>(z)};
      const Vec got = toVoxel.Point(PixelAt(s, i, j));
      Vec expect;
      for (int d = 0; d < 3; ++d) {
        const int a = match.axis[d];
        // On a reversed axis of 256 voxels, reference index 0 is expected at voxel 255 and index
        // 255 at voxel 0. The permutation ensures that all three entries of expect are set.
        expect[a] = match.reversed[d] ? size[a] - 1 - ref[d] : ref[d];
      }
      for (int a = 0; a < 3; ++a) {
        if (std::fabs(got[a] - expect[a]) > kGridTolerance) {
          char text[512];
          // Slices are counted from 1 in this message, columns, rows and voxels from 0.
          std::snprintf(text, sizeof text,
                        "pixel (column %d, row %d) of slice %zu lies at "
                        "voxel (%.2f, %.2f, %.2f) of the volume, which "
                        "should be (%.0f, %.0f, %.0f) (tolerance %.2g voxel)",
                        i, j, z + 1, got[0], got[1], got[2], expect[0],
                        expect[1], expect[2], kGridTolerance);
          reason = text;
          return false;
        }
      }
    }
  }
  return true;
}

// Reorders the volume so that its axes follow the frame's columns, rows and planes. The match must
// come from a successful MatchGrid for this volume; applying it twice would permute or flip again.
void ApplyGridMatch(Volume& volume, const GridMatch& match) {
  const int size[3] = {volume.nx, volume.ny, volume.nz};
  const double spacing[3] = {volume.dx, volume.dy, volume.dz};
  const int out[3] = {size[match.axis[0]], size[match.axis[1]],
                      size[match.axis[2]]};
  // Without voxels only the header is permuted; reversals change neither size nor spacing.
  if (!volume.data) {
    volume.nx = out[0];
    volume.ny = out[1];
    volume.nz = out[2];
    volume.dx = spacing[match.axis[0]];
    volume.dy = spacing[match.axis[1]];
    volume.dz = spacing[match.axis[2]];
    return;
  }
  // When no axes are exchanged, flips in place are enough and no second buffer is needed.
  if (match.axis[0] == 0 && match.axis[1] == 1 && match.axis[2] == 2) {
    for (int d = 0; d < 3; ++d)
      if (match.reversed[d]) volume.Flip(d + 1);
    return;
  }
  // Index step in the volume's buffer for one step along each axis.
  const long stride[3] = {1, static_cast<long>(volume.nx),
                          static_cast<long>(volume.nx) * volume.ny};
  long start = 0, step[3];
  for (int d = 0; d < 3; ++d) {
    const int a = match.axis[d];
    step[d] = match.reversed[d] ? -stride[a] : stride[a];
    // A reversed axis starts at its last voxel and is walked with a negative step. With those
    // strides, columns along reversed j begin at offset 4 * (3 - 1) = 8 and go 8, 4, 0.
    if (match.reversed[d]) start += stride[a] * (size[a] - 1);
  }
  Volume result;
  result.InitMemory(out[0], out[1], out[2]);
  double* dst = result.data;
  for (int z = 0; z < out[2]; ++z)
    for (int y = 0; y < out[1]; ++y) {
      // The output is written strictly in sequence while the source jumps by the permuted steps.
      const double* src = volume.data + start + z * step[2] + y * step[1];
      for (int x = 0; x < out[0]; ++x) *dst++ = src[x * step[0]];
    }
  // Spacing is permuted like the sizes, so each voxel size stays with its physical direction.
  result.dx = spacing[match.axis[0]];
  result.dy = spacing[match.axis[1]];
  result.dz = spacing[match.axis[2]];
  result.hasVoxelSize = volume.hasVoxelSize;
  volume = result;
}

// Gives text such as "columns = -j, rows = +i, planes = +k", where a minus sign marks a reversed
// axis.
std::string DescribeGridMatch(const GridMatch& match) {
  std::string text;
  for (int d = 0; d < 3; ++d) {
    if (d) text += ", ";
    text += std::string(kDirection[d]) + " = " +
            (match.reversed[d] ? "-" : "+") + kAxis[match.axis[d]];
  }
  return text;
}

namespace {

// An attribute of the plane geometry as a slice holds it; a long value
// is cut for the messages that quote it.
DecimalValues ReadGeometryValue(DcmFileFormat* slice, const DcmTagKey& tag) {
  DecimalValues out =
      ReadDecimalValues(slice != nullptr ? slice->getDataset() : nullptr, tag);
  // Cuts the text to 80 characters, the dots included; the parsed values are left whole, so the
  // checks are unaffected.
  if (out.text.size() > 80) out.text = out.text.substr(0, 77) + "...";
  return out;
}

std::string GeometrySliceName(DcmFileFormat* slice) {
  const char* path = SourcePath(slice);
  std::string name = path && *path ? path : "(unknown file)";
  const int frame = EnhancedFrameIndex(slice);
  // Frames of one object share a path, so the frame number, counted from 1, is what tells them
  // apart in a message.
  if (frame >= 0) name += " (frame " + std::to_string(frame + 1) + ")";
  return name;
}

double Dot(const double* a, const double* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

std::string Quoted(const char* name, const DecimalValues& v) {
  return std::string(name) + " \"" + v.text + "\"";
}

// The orientation of the series' first placed slice, which every other
// slice's must match.
struct FirstPlane {
  // The name and text serve only to quote the first slice in a message; the comparison uses the
  // six numbers.
  std::string name;
  std::string text;
  std::vector<double> orientation;
};

// The problem with one slice's geometry, "" when there is none.
std::string SliceGeometryProblem(const DecimalValues& position,
                                 const DecimalValues& orientation,
                                 const DecimalValues& spacing,
                                 const FirstPlane* first) {
  const char* kPosition = "Image Position (Patient)";
  const char* kOrientation = "Image Orientation (Patient)";
  // Form is checked before meaning: a value that is present must parse and have the right count,
  // so the vectors below can be read without further tests. Absence is judged afterwards.
  if (position.present && (!position.numbers || position.values.size() != 3))
    return Quoted(kPosition, position) + " is not three finite numbers";
  if (orientation.present &&
      (!orientation.numbers || orientation.values.size() != 6))
    return Quoted(kOrientation, orientation) + " is not six finite numbers";
  // Written as not greater than zero, so that a NaN is refused along with zero and negative
  // values.
  if (spacing.present && (!spacing.numbers || spacing.values.size() != 2 ||
                          !(spacing.values[0] > 0) || !(spacing.values[1] > 0)))
    return Quoted("Pixel Spacing", spacing) +
           " is not two positive finite numbers";
  if (position.present != orientation.present)
    return std::string(position.present ? kOrientation : kPosition) +
           " is absent, but " + (position.present ? kPosition : kOrientation) +
           " is given: the slice cannot be placed";
  // Position is absent too at this point, so the slice has no plane geometry at all. That is no
  // problem in itself, and spacing is not required; the caller decides whether it fits the rest of
  // the series.
  if (!orientation.present) return "";
  if (!spacing.present)
    return "Pixel Spacing is absent, but Image Position and Orientation "
           "(Patient) are given: the slice cannot be placed";
  const double* row = orientation.values.data();
  const double* col = row + 3;
  const double rowLength = std::sqrt(Dot(row, row));
  const double colLength = std::sqrt(Dot(col, col));
  char text[160];
  // Other lengths would scale the pixel steps, since positions are computed as index times spacing
  // times direction.
  if (std::fabs(rowLength - 1) > kOrientationTolerance ||
      std::fabs(colLength - 1) > kOrientationTolerance) {
    std::snprintf(text, sizeof text,
                  " does not hold two unit vectors (lengths %.6g and %.6g)",
                  rowLength, colLength);
    return Quoted(kOrientation, orientation) + text;
  }
  // Both vectors have about unit length here, so their dot product is the cosine of the angle
  // between them: 0 for a right angle.
  const double cosine = Dot(row, col);
  if (std::fabs(cosine) > kOrientationTolerance) {
    std::snprintf(text, sizeof text,
                  ": the row and column directions are not orthogonal "
                  "(cosine %.6g)",
                  cosine);
    return Quoted(kOrientation, orientation) + text;
  }
  // Components are compared with their signs, so a plane with a direction reversed is refused as
  // well. Comparing with the first slice rather than the previous one keeps small differences from
  // adding up along the series.
  if (first != nullptr)
    for (int a = 0; a < 6; ++a)
      if (std::fabs(row[a] - first->orientation[a]) > kOrientationTolerance)
        return Quoted(kOrientation, orientation) + " differs from that of " +
               first->name + " (\"" + first->text +
               "\"): a slice of another plane";
  return "";
}

}  // namespace

// Accepts a series in which either every slice has consistent plane geometry or none has any; an
// empty series passes. The first problem found ends the check.
bool CheckSeriesGeometry(OvrelArray<DcmFileFormat*>& series,
                         std::string& reason) {
  bool placed = false;  // the slices so far carry plane geometry
  FirstPlane first;
  for (int k = 0; k < series.GetSize(); ++k) {
    const DecimalValues position =
        ReadGeometryValue(series[k], DCM_ImagePositionPatient);
    const DecimalValues orientation =
        ReadGeometryValue(series[k], DCM_ImageOrientationPatient);
    const DecimalValues spacing =
        ReadGeometryValue(series[k], DCM_PixelSpacing);
    std::string problem = SliceGeometryProblem(position, orientation, spacing,
                                               placed ? &first : nullptr);
    // Some slices placed and others not make no volume in patient space.
    if (problem.empty() && k > 0 && placed != orientation.present)
      problem = orientation.present
                    ? "Image Position and Orientation (Patient) are given, "
                      "but not on " +
                          GeometrySliceName(series[0]) +
                          ": the series cannot be placed"
                    : "Image Position and Orientation (Patient) are "
                      "absent, but given on " +
                          first.name + ": the series cannot be placed";
    if (!problem.empty()) {
      reason = GeometrySliceName(series[k]) + ": " + problem;
      return false;
    }
    // Only the first slice can set this: any later slice that differs from it in having geometry
    // has already been refused above.
    if (k == 0 && orientation.present) {
      placed = true;
      first.name = GeometrySliceName(series[k]);
      first.text = orientation.text;
      first.orientation = orientation.values;
    }
  }
  return true;
}

// Tests presence only; values that are malformed still count, and Pixel Spacing is not looked at.
bool HasPlaneGeometry(DcmFileFormat* slice) {
  return ReadGeometryValue(slice, DCM_ImagePositionPatient).present &&
         ReadGeometryValue(slice, DCM_ImageOrientationPatient).present;
}

// Checks that equal image sizes and equal slice steps allow one regular grid to cover the frame.
// The slices must already be in spatial order, as each is compared with the place its index
// predicts.
bool CheckFrameGrid(const std::vector<SliceGeometry>& slices,
                    std::string& reason) {
  const size_t n = slices.size();
  if (n == 0) return true;
  const SliceGeometry& first = slices[0];
  char text[512];
  for (size_t z = 1; z < n; ++z) {
    const SliceGeometry& s = slices[z];
    if (s.rows != first.rows || s.columns != first.columns) {
      std::snprintf(text, sizeof text,
                    "slice %zu (%s) has %d rows and %d columns, slice 1 (%s) "
                    "%d and %d",
                    z + 1, s.source.c_str(), s.rows, s.columns,
                    first.source.c_str(), first.rows, first.columns);
      reason = std::string("the reference's slices differ in size: ") + text;
      return false;
    }
  }
  // One or two slices are evenly spaced by definition.
  if (n < 3) return true;
  double step[3];
  // The mean step runs from the first slice to the last, the same step FrameVoxelToRas uses, so
  // the two agree on the grid.
  for (int a = 0; a < 3; ++a)
    step[a] = (slices[n - 1].position[a] - first.position[a]) /
              static_cast<double>(n - 1);
  const double length = std::sqrt(Dot(step, step));
  for (size_t z = 1; z + 1 < n; ++z) {
    double off[3];
    // The full vector is measured, so a slice shifted sideways counts as well as one too near or
    // too far. For z = 0, 3, 7, 9 the step is 3 mm, and the third slice, expected at 6, is 1 mm
    // off.
    for (int a = 0; a < 3; ++a)
      off[a] = slices[z].position[a] - first.position[a] -
               static_cast<double>(z) * step[a];
    const double distance = std::sqrt(Dot(off, off));
    // The tolerance is a fraction of the slice step, so the allowed distance in millimetres grows
    // with the spacing.
    if (distance > kGridTolerance * length) {
      std::snprintf(text, sizeof text,
                    "slice %zu (%s) lies %.4g mm off the line of equal steps "
                    "of %.4g mm from the first slice to the last",
                    z + 1, slices[z].source.c_str(), distance, length);
      reason = std::string(
                   "the reference's slices are not evenly spaced, so no "
                   "volume's grid can cover them: ") +
               text;
      return false;
    }
  }
  return true;
}

}  // namespace dcmlib
