// The reference series of a command: the slices of one series of a folder
// and its sub-folders, loaded and checked under one folder policy, and
// split into frames, with the texts every command shows for a folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "ovrel/OvrelArray.h"

namespace dcmlib {

// What a command asks of its reference folder.
struct ReferenceRequest {
  std::string folder;
  // The Series Instance UID of the series to load; "" takes the series of
  // the first image in listing order.
  std::string seriesUID;
  // The command's option that names a series, as the texts name it.
  std::string option = "-u";
  bool quiet = false;  // no progress on standard error
  // Each slice keeps its Pixel Data and what a volume is made of (for a
  // converter), instead of its keys alone; enhanced frames carry their
  // pixels then.
  bool pixels = false;
  // Keys only: the whole parses kept beside the keys (ReadDcmDirKeys).
  ParseBudget keep;
};

// One reference series.  Load lists the folder, descending into its
// sub-folders (in collation order, each where it is listed; links to
// folders are not followed), and applies one policy to what it finds:
//  - An entry that is not a regular file (FIFO, device, link to a folder)
//    is never opened.  A file that is not DICOM, or a DICOM object that is
//    no image of a class the commands take (DICOMDIR, SEG, SR, presentation
//    state, RT object, parametric map, or an object without image pixel
//    attributes), is passed over: note() counts them in one line.
//  - A file with a DICOM preamble and file meta information but no data
//    set is passed over at once, named in a warning.
//  - A file that starts like DICOM but does not load is named: in a
//    warning, passed over, when its data set as far as it was read names
//    another series than the chosen one; otherwise (its series is the
//    chosen one or unknown, so it may be a slice lost) it refuses the run.
//    So does a file that cannot be read.
//  - Of several series the one named, or that of the first image, is
//    taken; a warning names the others and the option that chooses one.
//  - A Siemens mosaic (Image Type MOSAIC, or the CSA image header's
//    NumberOfImagesInMosaic) is refused by name: it cannot be unpacked.
//  - An enhanced multi-frame image gives one slice per frame
//    (ExpandEnhancedFrames).
//  - A slice whose Slice Location, Image Position or Orientation is not a
//    list of finite numbers is refused by name (CheckSliceNumbers).
// Warnings and the note are kept as data, also when the load fails, for
// the command to print before its error.
class ReferenceSeries {
 public:
  ReferenceSeries() = default;
  ~ReferenceSeries();
  ReferenceSeries(const ReferenceSeries&) = delete;
  ReferenceSeries& operator=(const ReferenceSeries&) = delete;

  // False, with the reason naming the folder or file, when the folder
  // cannot be listed, holds no image or not the series named, or holds a
  // file as above that refuses the run.
  bool Load(const ReferenceRequest& request, std::string& reason);

  // The slices, in listing order (owned by the series until taken).
  OvrelArray<DcmFileFormat*>& slices() { return slices_; }
  // Hands the slices over to `to` (the caller deletes them).
  void TakeSlices(OvrelArray<DcmFileFormat*>& to);
  // The Series Instance UID of the series loaded.
  const std::string& seriesUID() const { return uid_; }
  // The series the folder holds, in the order of their first image.
  const std::vector<SeriesCount>& found() const { return found_; }
  // Warnings, one text each (several series; files named and passed over).
  const std::vector<std::string>& warnings() const { return warnings_; }
  // "3 files passed over: 2 not DICOM, 1 DICOMDIR", or "" when none was.
  const std::string& note() const { return note_; }

 private:
  bool LoadFolder(const ReferenceRequest& request, std::string& reason);
  void Clear();

  OvrelArray<DcmFileFormat*> slices_;
  std::string uid_;
  std::vector<SeriesCount> found_;
  std::vector<std::string> warnings_;
  std::string note_;
};

// Why a loaded object is passed over as no image the commands take: "SEG",
// "DICOMDIR", ... (the singular of the note's words); "" for an image.
std::string PassedOverKind(DcmFileFormat* dcm);

// The number of images a Siemens CSA image header (the value of its
// (0029,xx10) element, "SV10" format) says a mosaic holds; 0 when it says
// none or cannot be read.
int CsaImagesInMosaic(const unsigned char* bytes, size_t length);

// Checks the series' slice geometry (CheckSeriesGeometry), splits the
// series into frames (FindFrames) and orders each along the slice normal
// (OrderFrameSlices): the frames every command reads.  Returns the frame
// count; `how` says, a line each, how the frames were found when not by
// the usual passes and when position decided the order.  0, with the
// reason naming the file or the folder, when a slice's geometry is broken,
// there is no frame or the frames cannot be determined.
int GroupReferenceFrames(const char* folder, OvrelArray<DcmFileFormat*>& series,
                         std::vector<OvrelArray<DcmFileFormat*>>& frames,
                         std::string& how, std::string& reason);

}  // namespace dcmlib
