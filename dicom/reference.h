// The reference series of a command: the slices of one series of a folder,
// loaded, checked and split into frames, with the texts every command shows
// for a folder it cannot use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "ovrel/OvrelArray.h"

namespace dcmlib {

// Lists the folder and loads the slices of the series seriesUID (a buffer
// of kSettingLen characters; "" takes the series of the first DICOM file
// and receives its UID), with ReadDcmDirSeries and its progress (none when
// quiet); `keep` as there.  `option` names the command's option
// that chooses a series ("-u").  When the folder holds several series and
// none was named, `warning` tells which was taken and lists the others.
// False, with the reason naming the folder or file, when the folder cannot
// be listed, holds no DICOM file or not the series named, holds an entry
// that cannot be read or that starts like DICOM and does not load (a slice
// may be lost), or a slice has a Slice Location or Image Position that is
// not a list of finite numbers.
bool LoadReferenceSeries(char* folder, char* seriesUID, const char* option,
                         bool quiet, ParseBudget keep,
                         OvrelArray<DcmFileFormat*>& series,
                         std::string& warning, std::string& reason);

// Splits the series into frames (FindFrames), each ordered by ascending
// Slice Location.  Returns the frame count; `how` says how the frames were
// found when not by the usual passes.  0, with the reason naming the
// folder, when there is no frame or the frames cannot be determined.
int GroupReferenceFrames(const char* folder, OvrelArray<DcmFileFormat*>& series,
                         std::vector<OvrelArray<DcmFileFormat*>>& frames,
                         std::string& how, std::string& reason);

}  // namespace dcmlib
