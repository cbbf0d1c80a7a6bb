#include "dicom/reference.h"

#include <cerrno>
#include <cstring>

#include "dicom/dcmlib.h"
#include "ovrel/FileList.h"

namespace dcmlib {

namespace {

std::string SliceName(DcmFileFormat* dcm) {
  const char* path = SourcePath(dcm);
  return path && *path ? path : "(unknown file)";
}

// "<uid> (<n> files)" for one series of a folder.
std::string SeriesLabel(const SeriesCount& c) {
  return (c.uid.empty() ? "(no Series Instance UID)" : c.uid) + " (" +
         std::to_string(c.files) + (c.files == 1 ? " file)" : " files)");
}

// One indented line per series, from index `from` on.
std::string SeriesLines(const std::vector<SeriesCount>& found, size_t from) {
  std::string text;
  for (size_t k = from; k < found.size(); ++k)
    text += "\n  " + SeriesLabel(found[k]);
  return text;
}

}  // namespace

bool LoadReferenceSeries(char* folder, char* seriesUID, const char* option,
                         bool quiet, size_t keepParsedBytes,
                         OvrelArray<DcmFileFormat*>& series,
                         std::string& warning, std::string& reason) {
  FileList list;
  if (!list.MakeList(folder)) {
    reason =
        std::string(folder) +
        (errno == ENOTDIR ? ": not a folder (give the folder of the series)"
                          : ": cannot list the DICOM folder (" +
                                std::string(std::strerror(errno)) + ")");
    return false;
  }
  const std::string given = seriesUID;
  std::vector<SeriesCount> found;
  ReadDcmDirSeries(list, series, folder, seriesUID, quiet, found,
                   keepParsedBytes);
  // Which series was taken when the folder holds several and none was
  // named; which exist when the one named is not there.
  if (given.empty() && found.size() > 1)
    warning = std::string("The DICOM folder ") + folder + " holds " +
              std::to_string(found.size()) + " series; converting " +
              SeriesLabel(found[0]) +
              ", the series of its first file.  To convert another, give " +
              option + " with its Series Instance UID:" + SeriesLines(found, 1);
  if (series.GetSize() == 0) {
    if (!given.empty() && !found.empty()) {
      reason = std::string("The DICOM folder ") + folder + " holds no series " +
               given + "; it holds (give one with " + option +
               "):" + SeriesLines(found, 0);
      return false;
    }
    // No loadable DICOM file at all: say what the folder holds instead.
    int others = 0;
    for (char* name = list.GetFirst(); name; name = list.GetNext())
      if (name[0] && name[std::strlen(name) - 1] != '/') ++others;
    reason = std::string(folder) + ": no DICOM files (" +
             std::to_string(others) +
             (others == 1 ? " other file)" : " other files)");
    return false;
  }
  // A Slice Location that is text or not finite would order the slice as
  // if it were at 0 and break the frames apart: the file is named instead.
  for (int i = 0; i < series.GetSize(); ++i) {
    std::string problem;
    if (!CheckSliceNumbers(series[i], problem)) {
      reason = SliceName(series[i]) + ": " + problem;
      return false;
    }
  }
  return true;
}

int GroupReferenceFrames(const char* folder, OvrelArray<DcmFileFormat*>& series,
                         std::vector<OvrelArray<DcmFileFormat*>>& frames,
                         std::string& how, std::string& reason) {
  const int frameCount = FindFrames(series, frames, how, reason);
  if (!reason.empty()) {
    reason = std::string(folder) + ": " + reason;
    return 0;
  }
  if (frameCount < 1) {
    reason = std::string(folder) + ": the DICOM files make no frame of slices";
    return 0;
  }
  for (int f = 0; f < frameCount; ++f) SortBySliceLocation(frames[f], false);
  return frameCount;
}

}  // namespace dcmlib
