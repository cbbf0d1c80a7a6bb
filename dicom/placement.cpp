#include "dicom/placement.h"

#include <string>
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

std::string FrameText(int f) { return "Frame " + std::to_string(f + 1); }

// A frame placed in plane order needs a slice for every plane; slices
// beyond the planes are told of.
bool CoverFrame(int f, int slices, int planes, const PlacementRules& rules,
                FramePlacement& frame, std::string& reason) {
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

}  // namespace

bool Placement::PlanesStay() const {
  for (const FramePlacement& frame : frames)
    if (frame.match.axis[2] != 2) return false;
  return true;
}

std::vector<PlacementNote> Placement::AllNotes() const {
  std::vector<PlacementNote> all = notes;
  for (const FramePlacement& frame : frames)
    all.insert(all.end(), frame.notes.begin(), frame.notes.end());
  return all;
}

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
    const int frameIndex = static_cast<int>(f);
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
      if (!MatchGrid(grids[f].geometry, shapes[f], mapping, frame.match,
                     reason)) {
        reason = FrameText(frameIndex) +
                 ": the volume's grid does not coincide with the "
                 "reference's: " +
                 reason;
        if (!rules.planeOrderOption.empty())
          reason += ".  " + rules.planeOrderOption +
                    " writes its planes in file order instead";
        return false;
      }
      frame.notes.push_back(Note(
          false, FrameText(frameIndex) + " placed by the " + mapping.source +
                     ": " + DescribeGridMatch(frame.match)));
    } else {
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

GridMatch PlaneOfFrame(const GridMatch& match, int nz, int z, int& filePlane) {
  filePlane = match.reversed[2] ? nz - 1 - z : z;
  GridMatch inPlane = match;
  inPlane.reversed[2] = false;
  return inPlane;
}

}  // namespace dcmlib
