/*
 * Decides how the planes of a volume land on the slices of reference frames, and carries out the
 * resampling when the two grids differ. PlaceVolume reads the frame grids and hands them to
 * PlaceOnGrids, which gives each frame either a GridMatch or, when the rules allow it, the slices
 * to resample onto. A refusal comes back as false with a reason, while remarks on a successful
 * placement collect as notes. ResampleFrame and PlaneOfFrame then use a finished FramePlacement:
 * the first needs the slices stored for a resampled frame, the second a match.
 */
#include "dicom/placement.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ovrel/ovrelvolume.h"

namespace dcmlib {

namespace {

PlacementNote Note(bool warning, const std::string& text) {
  PlacementNote note;
  note.warning = warning;
  note.text = text;
  return note;
}

// Frames count from 0 in the code and from 1 in messages, so f = 0 reads "Frame 1".
std::string FrameText(int f) { return "Frame " + std::to_string(f + 1); }

// A frame placed in plane order needs a slice for every plane; slices
// beyond the planes are told of.
bool CoverFrame(int f, int slices, int planes, const PlacementRules& rules,
                FramePlacement& frame, std::string& reason) {
  // Too few slices is an error, because some planes would have nowhere to go. Too many is only a
  // warning: with 25 slices and 20 planes the note names slices 21 to 25.
  if (slices < planes) {
    reason = FrameText(f) + " holds " + std::to_string(slices) +
             " slices, but the volume has " + std::to_string(planes) +
             " planes";
    return false;
  }
  if (slices > planes)
    frame.notes.push_back(
        Note(true, FrameText(f) + " holds " + std::to_string(slices) +
                       " slices and the volume " + std::to_string(planes) +
                       " planes: slices " + std::to_string(planes + 1) +
                       " to " + std::to_string(slices) + " " + rules.beyond));
  return true;
}

// How many pixel centres of the slices lie outside a volume of `shape`'s
// size placed by `mapping`, counted as ResampleFrame counts them.
long CountOutside(const std::vector<SliceGeometry>& slices, const Volume& shape,
                  const VoxelMapping& mapping) {
  long outside = 0;
  // Holds one row of voxel coordinates, three doubles per pixel, so pixel c starts at ijk[3 * c].
  // It is resized for each slice because the column count is read per slice.
  std::vector<double> ijk;
  for (const SliceGeometry& s : slices) {
    ijk.resize(3 * static_cast<size_t>(s.columns));
    for (int r = 0; r < s.rows; ++r) {
      RowVoxelCoordinates(s, mapping, r, ijk.data());
      for (int c = 0; c < s.columns; ++c)
        if (!InsideVolume(shape, &ijk[3 * c])) ++outside;
    }
  }
  return outside;
}

// Places frame f by resampling, once its grid is known not to coincide
// (`why`): refused when no pixel centre lies inside the volume.
bool ResampleOnto(int f, const FrameGrid& grid, const Volume& shape,
                  const VoxelMapping& mapping, const PlacementRules& rules,
                  const std::string& why, FramePlacement& frame,
                  std::string& reason) {
  const std::vector<SliceGeometry>& slices = grid.geometry;
  const SliceGeometry& first = slices[0];
  // The total takes the first slice's size for all of them, so it is comparable with the outside
  // count only when the slices are equally large. The cast comes first so that the product is
  // formed in long rather than int.
  const long pixels =
      static_cast<long>(first.columns) * first.rows * (long)slices.size();
  frame.outside = CountOutside(slices, shape, mapping);
  // Two slices of 4 x 3 pixels make 24: with 24 outside the frame is refused, with 23 it is
  // resampled and the warning below is added.
  if (frame.outside >= pixels) {
    reason = FrameText(f) +
             ": the volume overlaps no pixel of the reference: every pixel "
             "centre of its " +
             std::to_string(slices.size()) +
             " slices lies outside the volume's voxels in patient space";
    return false;
  }
  frame.resampled = true;
  frame.slices = slices;
  // MatchGrid was given frame.match before it failed, so the match is reset and nothing it left
  // there survives in a resampled frame.
  frame.match = GridMatch();
  frame.notes.push_back(
      Note(false, FrameText(f) + " resampled from the " + mapping.source +
                      " (" + InterpolationName(rules.method) + ") onto its " +
                      std::to_string(slices.size()) + " slices of " +
                      std::to_string(first.columns) + " x " +
                      std::to_string(first.rows) + " pixels: " + why));
  if (frame.outside > 0)
    frame.notes.push_back(
        Note(true, FrameText(f) + ": " + std::to_string(frame.outside) +
                       " of " + std::to_string(pixels) +
                       " pixels lie outside the volume and are written as 0"));
  return true;
}

}  // namespace

// True when the volume's third axis stays the third axis in each frame and none is resampled. A
// reversed plane order still counts as staying, since only the axis is tested.
bool Placement::PlanesStay() const {
  for (const FramePlacement& frame : frames)
    if (frame.resampled || frame.match.axis[2] != 2) return false;
  return true;
}

bool Placement::AnyResampled() const {
  for (const FramePlacement& frame : frames)
    if (frame.resampled) return true;
  return false;
}

// Notes on the whole placement come first, then those of the frames in frame order.
std::vector<PlacementNote> Placement::AllNotes() const {
  std::vector<PlacementNote> all = notes;
  for (const FramePlacement& frame : frames)
    all.insert(all.end(), frame.notes.begin(), frame.notes.end());
  return all;
}

// Slice positions are read only when the mapping will place the volume or the caller asks for
// them; otherwise the slice counts are enough.
bool NeedsGeometry(const VoxelMapping& mapping, const PlacementRules& rules) {
  return (rules.byMapping && mapping.known) || rules.positionsNeeded;
}

bool ReadFrameGrids(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                    int frameCount, bool withGeometry,
                    std::vector<FrameGrid>& grids, std::string& reason) {
  grids.assign(frameCount, FrameGrid());
  for (int f = 0; f < frameCount; ++f) {
    grids[f].slices = frames[f].GetSize();
    if (withGeometry &&
        !ReadFrameGeometry(frames[f], grids[f].geometry, reason)) {
      reason = FrameText(f) + ": " + reason;
      return false;
    }
  }
  return true;
}

// Needs one shape per grid, and grids read with their geometry whenever the mapping is to be used.
// On failure the placement still holds the notes and frames gathered before the refused one, so
// callers must go by the return value.
bool PlaceOnGrids(const std::vector<FrameGrid>& grids, const Volume* shapes,
                  const VoxelMapping& mapping, const PlacementRules& rules,
                  Placement& placement, std::string& reason) {
  placement = Placement();
  reason.clear();
  placement.byMapping = rules.byMapping && mapping.known;
  const bool flips = rules.flip[0] || rules.flip[1] || rules.flip[2];
  if (placement.byMapping && flips && !rules.flipOptions.empty())
    placement.notes.push_back(
        Note(true, rules.flipOptions + " are ignored: the " + mapping.header +
                       " places the volume" +
                       (rules.planeOrderOption.empty()
                            ? ""
                            : " (" + rules.planeOrderOption + " uses them)")));
  if (rules.byMapping && mapping.carried && !mapping.known)
    placement.notes.push_back(Note(
        true,
        "The " + mapping.header + " has " + mapping.missing +
            ": planes are written in file order" +
            (rules.flipOptions.empty() ? ""
                                       : ", " + rules.flipOptions + " apply")));
  for (size_t f = 0; f < grids.size(); ++f) {
    // Used for messages only: with firstFrame 4 the first grid is reported as "Frame 5", while
    // grids and shapes are still indexed by f.
    const int frameIndex = static_cast<int>(f) + rules.firstFrame;
    FramePlacement frame;
    if (placement.byMapping) {
      // A reference that no grid can cover is named as the fault.
      if (!CheckFrameGrid(grids[f].geometry, reason)) {
        reason = FrameText(frameIndex) + ": " + reason;
        if (!rules.planeOrderOption.empty())
          reason += ".  " + rules.planeOrderOption +
                    " writes its planes in file order instead";
        return false;
      }
      std::string why;
      // The grid check above runs first, so a reference that fails it is refused even when
      // resampling is allowed. A mismatch here is different: it can still be resolved by
      // resampling, and `why` then goes into the note.
      if (!MatchGrid(grids[f].geometry, shapes[f], mapping, frame.match, why)) {
        why =
            "the volume's grid does not coincide with the reference's: " + why;
        if (rules.resample) {
          if (!ResampleOnto(frameIndex, grids[f], shapes[f], mapping, rules,
                            why, frame, reason))
            return false;
          placement.frames.push_back(frame);
          continue;
        }
        reason = FrameText(frameIndex) + ": " + why;
        if (!rules.resampleOption.empty())
          reason += ".  " + rules.resampleOption +
                    " nearest, linear or cubic samples the volume at the "
                    "reference's pixels instead";
        if (!rules.planeOrderOption.empty())
          reason += ".  " + rules.planeOrderOption +
                    " writes its planes in file order instead";
        return false;
      }
      frame.notes.push_back(Note(
          false, FrameText(frameIndex) + " placed by the " + mapping.source +
                     ": " + DescribeGridMatch(frame.match)));
    } else {
      // In file order the requested flips become the reversals of the match, and its axes keep
      // their defaults. The slice count is checked here because no geometry is compared on this
      // path.
      for (int d = 0; d < 3; ++d) frame.match.reversed[d] = rules.flip[d];
      if (!CoverFrame(frameIndex, grids[f].slices, shapes[f].nz, rules, frame,
                      reason))
        return false;
    }
    placement.frames.push_back(frame);
  }
  return true;
}

bool PlaceVolume(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                 const Volume* shapes, int frameCount,
                 const VoxelMapping& mapping, const PlacementRules& rules,
                 Placement& placement, std::string& reason) {
  placement = Placement();
  std::vector<FrameGrid> grids;
  return ReadFrameGrids(frames, frameCount, NeedsGeometry(mapping, rules),
                        grids, reason) &&
         PlaceOnGrids(grids, shapes, mapping, rules, placement, reason);
}

// Needs at least one slice, and shape.dz set beforehand: a single slice gives no distance to
// measure, so that value is kept as the step.
void ResampledShape(const FramePlacement& frame, Volume& shape) {
  const SliceGeometry& first = frame.slices[0];
  const int slices = static_cast<int>(frame.slices.size());
  shape.nx = first.columns;
  shape.ny = first.rows;
  shape.nz = slices;
  // Spacing follows DICOM's order, the distance between rows first, so index 1 is the step along
  // x.
  shape.dx = first.spacing[1];
  shape.dy = first.spacing[0];
  // The slice step, along the line from the first slice to the last.
  double step = shape.dz;
  if (slices > 1) {
    double d2 = 0;
    for (int a = 0; a < 3; ++a) {
      const double d = frame.slices.back().position[a] - first.position[a];
      d2 += d * d;
    }
    // n slices have n - 1 gaps: five slices with 12 mm between the first and last position give a
    // step of 3.
    step = std::sqrt(d2) / (slices - 1);
  }
  shape.dz = step;
  shape.hasVoxelSize = true;
}

// Fills `out` with the source sampled at each pixel centre of the frame's slices and returns how
// many of them lay outside. `out` is set up before the source is read, so the two must be
// different volumes.
long ResampleFrame(const Volume& source, const VoxelMapping& mapping,
                   const FramePlacement& frame, Interpolation method,
                   Volume& out) {
  Volume shape;
  shape.dz = source.hasVoxelSize ? source.dz : 1;
  ResampledShape(frame, shape);
  out.InitMemory(shape.nx, shape.ny, shape.nz);
  out.dx = shape.dx;
  out.dy = shape.dy;
  out.dz = shape.dz;
  out.hasVoxelSize = true;
  const size_t plane = static_cast<size_t>(out.nx) * out.ny;
  // Slices are independent: a few threads take every other one.
  const unsigned cores = std::thread::hardware_concurrency();
  // Between 1 and 4 workers, and no more than there are slices unless there are none. The core
  // count may be reported as 0, which is taken as 1. With 4 workers, worker 1 takes slices 1, 5, 9
  // and so on.
  const int workers =
      std::max(1, std::min({static_cast<int>(cores ? cores : 1), 4, out.nz}));
  // One counter per worker, and no output row is shared, so the threads need no lock. The counters
  // may be summed only after the joins.
  std::vector<long> outside(workers, 0);
  const auto work = [&](int w) {
    std::vector<double> ijk(3 * static_cast<size_t>(out.nx));
    for (int z = w; z < out.nz; z += workers)
      for (int r = 0; r < out.ny; ++r) {
        RowVoxelCoordinates(frame.slices[z], mapping, r, ijk.data());
        double* row = out.data + z * plane + static_cast<size_t>(r) * out.nx;
        const size_t n = static_cast<size_t>(out.nx);
        outside[w] += method == Interpolation::kNearest
                          ? SampleNearest(source, ijk.data(), n, row)
                      : method == Interpolation::kLinear
                          ? SampleLinear(source, ijk.data(), n, row)
                          : SampleCubic(source, ijk.data(), n, row);
      }
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) threads.emplace_back(work, w);
  // The calling thread does the share of worker 0, so one thread fewer is started than there are
  // workers.
  work(0);
  for (std::thread& t : threads) t.join();
  long total = 0;
  for (long n : outside) total += n;
  return total;
}

// Splits a match into the file plane for slice z and the reordering left within that plane. With
// nz = 20 and a reversed third axis, z = 0 gives plane 19.
GridMatch PlaneOfFrame(const GridMatch& match, int nz, int z, int& filePlane) {
  filePlane = match.reversed[2] ? nz - 1 - z : z;
  GridMatch inPlane = match;
  // The reversal is already in filePlane; leaving it set would let it be applied a second time.
  inPlane.reversed[2] = false;
  return inPlane;
}

}  // namespace dcmlib
