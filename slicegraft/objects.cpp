/*
 * Writes the placed volume as a single Segmentation, RT Structure Set or Parametric Map, as the
 * run's global settings choose. RunSliceGraft asks RunOutputKind for the kind, has
 * CheckResultFrames refuse several frames, places the volume and then leaves the rest of the run
 * to WriteResultObject. That picks one of three writers, which build the object, emit it and print
 * the summary in the same pattern. The emitter they share remembers the file for the send step
 * that ends the run.
 */
#include "slicegraft/objects.h"

#include <cstdio>
#include <string>

#include "dicom/dcmlib.h"
#include "dicom/emit.h"
#include "dicom/enhanced.h"
#include "dicom/net/sendstep.h"
#include "dicom/objects/pmapwrite.h"
#include "dicom/objects/rtstructwrite.h"
#include "dicom/objects/segwrite.h"
#include "options/report.h"
#include "ovrel/ovrelvolume.h"
#include "slicegraft/run.h"
#include "slicegraft/settings.h"

namespace {

void Error(const std::string& text) { Msg(text.c_str(), kMsgError); }

// The last component of the volume's name, which the object describes.
std::string VolumeName() {
  // A name such as "pet/labels.nii" gives "labels.nii"; a name without a slash is returned whole.
  const std::string name = g_anSrc;
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The series attributes of the run and two new UIDs.
dcmlib::NewObjectInfo ObjectInfo() {
  // Each call makes new UIDs, so a run calls this once and passes the result on: the object and
  // the summary must show the same Series Instance UID.
  dcmlib::NewObjectInfo info = dcmlib::NewObjectInfoWithUIDs();
  info.seriesNumber = g_SerNum;
  info.seriesDescription = g_SerDescr;
  info.patientName = g_PN;
  info.contentDescription = VolumeName();
  info.version = ProgramVersion();
  return info;
}

// The option that asks for the run's object.
const char* KindOption(OutputKind kind) {
  // Whatever is neither a Segmentation nor an RT Structure Set is named --pmap, kImages included,
  // so this is meant for runs that write an object.
  return kind == OutputKind::kSeg        ? "--seg"
         : kind == OutputKind::kRtstruct ? "--rtstruct"
                                         : "--pmap";
}

// The labels' descriptions: gfc's, the table's, or none; false, with the
// error printed, for a table that cannot be read.
bool ReadLabelTable(std::vector<dcmlib::SegmentEntry>& table) {
  std::string reason;
  // The built-in gfc table wins over a table file. With neither, the table stays empty and that
  // counts as success.
  if (g_SegGfc) {
    table = dcmlib::GfcSegmentTable();
  } else if (g_SegTable[0] &&
             !dcmlib::ReadSegmentTable(g_SegTable, table, reason)) {
    Error(reason);
    return false;
  }
  return true;
}

// Uses the first frame alone, which CheckResultFrames has made the only one.
bool WriteSeg(std::vector<OvrelArray<DcmFileFormat*>>& frames, Volume& v,
              const dcmlib::NewObjectInfo& info, dcmlib::Emitter& emitter) {
  std::vector<dcmlib::SegmentEntry> table;
  std::string reason;
  if (!ReadLabelTable(table)) return false;
  dcmlib::SegResult result;
  dcmlib::OutputFile file;
  // Emit runs only when the object could be made, so reason holds the message of whichever step
  // failed and one error covers both.
  if (!dcmlib::MakeSegmentation(g_OutRoot, frames[0], v, table, info, result,
                                file, reason) ||
      !emitter.Emit(file, reason)) {
    Error("The Segmentation of " + std::string(g_anSrc) +
          " is not written: " + reason);
    return false;
  }
  cli::Summary("Done: Segmentation written into " + result.path +
               "\n  segments: " + std::to_string(result.segments) + " in " +
               std::to_string(result.frames) +
               " frames\n  Series Instance UID: " + info.seriesUID);
  return true;
}

// Follows WriteSeg step by step and reads the same label table, here to describe ROIs instead of
// segments.
bool WriteRtstruct(std::vector<OvrelArray<DcmFileFormat*>>& frames, Volume& v,
                   const dcmlib::NewObjectInfo& info,
                   dcmlib::Emitter& emitter) {
  std::vector<dcmlib::SegmentEntry> table;
  std::string reason;
  if (!ReadLabelTable(table)) return false;
  dcmlib::RtResult result;
  dcmlib::OutputFile file;
  if (!dcmlib::MakeRtStructureSet(g_OutRoot, frames[0], v, table, info, result,
                                  file, reason) ||
      !emitter.Emit(file, reason)) {
    Error("The RT Structure Set of " + std::string(g_anSrc) +
          " is not written: " + reason);
    return false;
  }
  cli::Summary("Done: RT Structure Set written into " + result.path +
               "\n  ROIs: " + std::to_string(result.rois) + " with " +
               std::to_string(result.contours) +
               " contours\n  Series Instance UID: " + info.seriesUID);
  return true;
}

// Takes real values instead of labels, so no label table is read; units, label and float width
// come from the settings.
bool WritePmap(std::vector<OvrelArray<DcmFileFormat*>>& frames, Volume& v,
               const dcmlib::NewObjectInfo& info, dcmlib::Emitter& emitter) {
  dcmlib::PmapOptions options;
  options.units = g_PmapUnits;
  options.label = g_PmapLabel;
  options.float64 = g_PmapFloat64;
  dcmlib::PmapResult result;
  dcmlib::OutputFile file;
  std::string reason;
  if (!dcmlib::MakeParametricMap(g_OutRoot, frames[0], v, options, info, result,
                                 file, reason) ||
      !emitter.Emit(file, reason)) {
    Error("The Parametric Map of " + std::string(g_anSrc) +
          " is not written: " + reason);
    return false;
  }
  // Floating-point pixels can hold NaN and infinity, so these voxels are kept and only reported,
  // whereas a series of images gets 0 in their place. The warning comes after Emit, when the file
  // has really been written.
  if (result.notFinite > 0)
    Msg(("Frame 1: " + std::to_string(result.notFinite) +
         " voxels are not finite numbers and were written as they are")
            .c_str(),
        kMsgWarning);
  cli::Summary("Done: Parametric Map written into " + result.path +
               "\n  frames: " + std::to_string(result.frames) + " of " +
               (g_PmapFloat64 ? "64" : "32") +
               "-bit floats\n  Series Instance UID: " + info.seriesUID);
  return true;
}

}  // namespace

// The order decides if several settings are on: Segmentation, then RT Structure Set, then
// Parametric Map. With none set the run writes images.
OutputKind RunOutputKind() {
  return g_Seg        ? OutputKind::kSeg
         : g_Rtstruct ? OutputKind::kRtstruct
         : g_Pmap     ? OutputKind::kPmap
                      : OutputKind::kImages;
}

// RunSliceGraft passes the number of frames being written, after --frame has cut the series down:
// a 3-D NIfTI volume put into frame 3 of 5 counts as 1 and is accepted.
bool CheckResultFrames(int frameCount) {
  if (frameCount == 1) return true;
  Error(std::string(KindOption(RunOutputKind())) +
        " writes one volume on a series of one frame; "
        "the DICOM series has " +
        std::to_string(frameCount) + " frames");
  return false;
}

// Needs the voxels of volumes[0] in memory and on the reference grid. ReadVolumes sees to the
// first by reading every frame at once for these kinds, PlaceVolumes to the second.
int WriteResultObject(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                      Volume* volumes) {
  const OutputKind kind = RunOutputKind();
  // The objects refer to their reference image by image: to frames of an
  // enhanced object they cannot refer yet.
  if (dcmlib::EnhancedFrameIndex(frames[0][0]) >= 0) {
    Error(std::string(dcmlib::SourcePath(frames[0][0])) +
          " is an enhanced multi-frame image: " + KindOption(kind) +
          " takes a reference series of single images");
    return kExitFailure;
  }
  if (!g_Quiet)
    Msg(kind == OutputKind::kSeg        ? "Writing DICOM Segmentation..."
        : kind == OutputKind::kRtstruct ? "Writing DICOM RT Structure Set..."
                                        : "Writing DICOM Parametric Map...",
        kMsgPlain);
  const dcmlib::NewObjectInfo info = ObjectInfo();
  // The folder is made when the object is ready, so that a refused volume
  // leaves none behind; --send-only removes it again only when this run
  // made it.
  dcmlib::Emitter emitter;
  // The last branch stands for kPmap: RunSliceGraft comes here only when the kind is not kImages.
  const bool ok = kind == OutputKind::kSeg
                      ? WriteSeg(frames, volumes[0], info, emitter)
                  : kind == OutputKind::kRtstruct
                      ? WriteRtstruct(frames, volumes[0], info, emitter)
                      : WritePmap(frames, volumes[0], info, emitter);
  // The writer has already printed its error, so only the status is left to return.
  if (!ok) return kExitFailure;
  // Sending comes after the file is written and its summary printed, so a run can report the
  // object as done and still exit with failure when the send step fails.
  return dcmlib::SendEmitted(emitter, SendStepOfSettings()) ? kExitOk
                                                            : kExitFailure;
}
