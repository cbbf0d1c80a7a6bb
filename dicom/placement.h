// Placing a volume on the frames of a reference series: for every frame,
// how the volume's voxels go onto the frame's grid (by the voxel-to-patient
// mapping the volume file carries, or else in plane order with the flips
// asked for) and what the command tells about it, as data.  Every command
// that lays a volume on a reference (images, Segmentation, Parametric Map)
// places it here and prints the notes through its own channel.
#pragma once

#include <string>
#include <vector>

#include "dicom/geometry.h"
#include "ovrel/OvrelArray.h"
#include "ovrel/resample.h"
#include "ovrel/volumefile.h"

class DcmFileFormat;
class Volume;

namespace dcmlib {

// What a command asks of the placement.
struct PlacementRules {
  // False (--no-geometry): the volume goes in plane order even when its
  // file carries a mapping.
  bool byMapping = true;
  // Mirrors of x, y and z for a volume placed in plane order.
  bool flip[3] = {false, false, false};
  // The command's options the notes name, "" when it has none: the flips
  // ("-x -y -z") and the one that places in plane order ("--no-geometry").
  std::string flipOptions;
  std::string planeOrderOption;
  // The objects written need every slice's position: the frames' geometry
  // is read and checked even for a volume placed in plane order.
  bool positionsNeeded = false;
  // What becomes of a frame's slices beyond the volume's planes, in the
  // warning that says so ("are not written").
  std::string beyond = "are not written";
  // A volume placed by its mapping whose grid does not coincide with a
  // frame's is resampled: sampled by `method` at the patient position of
  // every pixel centre of the frame's slices.  Without it, such a volume is
  // refused, and the refusal names `resampleOption` ("--resample") when the
  // command has one.
  bool resample = false;
  // The first frame placed is this frame of the reference (0-based), so
  // that the notes and reasons number the frames as the reference does.
  int firstFrame = 0;
  Interpolation method = Interpolation::kLinear;
  std::string resampleOption;
};

// A line the command prints about the placement.
struct PlacementNote {
  bool warning = false;  // a warning, else a plain note
  std::string text;
};

// How one frame is placed.
struct FramePlacement {
  // Reference columns, rows and planes against the volume's axes: the
  // mapping's match, or the identity with the flips.
  GridMatch match;
  // What is told of this frame ("Frame 1 placed by the NIfTI sform: ...").
  std::vector<PlacementNote> notes;
  // Resampled onto the frame's pixels (the match is then the identity):
  // the frame's slices, and how many of their pixels lie outside the
  // volume (written as 0).
  bool resampled = false;
  std::vector<SliceGeometry> slices;
  long outside = 0;
};

// The placement of a whole volume.
struct Placement {
  bool byMapping = false;  // placed by the file's mapping
  // What is told of the volume as a whole, before the frames' notes.
  std::vector<PlacementNote> notes;
  // One per frame placed; on a refusal, the frames placed before it.
  std::vector<FramePlacement> frames;
  // Whether each plane of the file lands as a whole on one slice, so that
  // planes can be read one at a time (never when a frame is resampled).
  bool PlanesStay() const;
  // Whether some frame is resampled.
  bool AnyResampled() const;
  // Every note, the volume's first, then the frames' in order.
  std::vector<PlacementNote> AllNotes() const;
};

// A reference frame as the placement sees it.
struct FrameGrid {
  int slices = 0;  // how many slices the frame holds
  // Every slice's geometry, when it is needed (ReadFrameGrids).
  std::vector<SliceGeometry> geometry;
};

// Places the volume whose frames have the sizes of `shapes` (voxels need
// not be read) and whose file carries `mapping` on the frames of `grids`
// (one per volume frame, each with its geometry when placed by the
// mapping or when rules.positionsNeeded).  By the mapping, every reference
// pixel must fall within kGridTolerance of a voxel and the volume must cover
// each frame exactly, or else, with rules.resample, the frame is resampled
// (refused when no pixel centre of it lies inside the volume); in plane order,
// a frame must hold at least as many slices as the volume has planes (those
// beyond are told of).  False, with the reason a command prints as its error,
// when the volume cannot be placed or a frame's geometry cannot be read;
// `placement` then holds what was placed before.
bool PlaceOnGrids(const std::vector<FrameGrid>& grids, const Volume* shapes,
                  const VoxelMapping& mapping, const PlacementRules& rules,
                  Placement& placement, std::string& reason);

// Whether PlaceOnGrids needs the slices' geometry.
bool NeedsGeometry(const VoxelMapping& mapping, const PlacementRules& rules);

// Reads the first `frameCount` frames of a reference for PlaceOnGrids:
// their slice counts and, with `withGeometry`, every slice's geometry.
// False, with the reason naming the frame and the file, when a slice's
// geometry cannot be read.
bool ReadFrameGrids(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                    int frameCount, bool withGeometry,
                    std::vector<FrameGrid>& grids, std::string& reason);

// ReadFrameGrids and PlaceOnGrids, for the first `frameCount` frames.
bool PlaceVolume(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                 const Volume* shapes, int frameCount,
                 const VoxelMapping& mapping, const PlacementRules& rules,
                 Placement& placement, std::string& reason);

// Samples the frame volume `source` (its coefficients, PrefilterCubic, for
// cubic) at every pixel centre of the slices of a resampled frame, by
// `method`, into `out`: columns x rows x slices in the reference's order,
// with the reference's pixel spacing and slice step as its voxel size.
// Pixels outside the volume get 0; returns how many (frame.outside).
long ResampleFrame(const Volume& source, const VoxelMapping& mapping,
                   const FramePlacement& frame, Interpolation method,
                   Volume& out);

// The size a resampled frame takes on its grid (no voxels).
void ResampledShape(const FramePlacement& frame, Volume& shape);

// For plane z of a frame of `nz` planes placed by `match` (PlanesStay),
// the file's plane that lands there and the match that lays that plane,
// read alone, on its slice.
GridMatch PlaneOfFrame(const GridMatch& match, int nz, int z, int& filePlane);

}  // namespace dcmlib
