#include "dicom/reference.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/oflog/oflog.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dicom/dcmlib.h"
#include "ovrel/FileList.h"
#include "ovrel/regularfile.h"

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

// The loader passes over every entry that does not load.  Entries that are
// no DICOM file (a sub-folder, a FIFO, a note, a file of zeros) may stay in
// the reference folder, but a file that cannot be read, or one that starts
// like DICOM and then does not load (cut short, say), may be a slice lost:
// the run is refused, naming it, rather than writing a series a slice
// short.  Only the entries left out of the series are looked at, by their
// first bytes; a file is loaded again only when fewer files loaded than
// started like DICOM.  False, with the reason naming the file, for such an
// entry.
bool NoBrokenSlice(FileList& list, const char* folder,
                   OvrelArray<DcmFileFormat*>& series,
                   const std::vector<SeriesCount>& found, std::string& reason) {
  std::vector<std::string> loaded;
  for (int i = 0; i < series.GetSize(); ++i)
    loaded.push_back(SourcePath(series[i]));
  std::sort(loaded.begin(), loaded.end());
  int loadedElsewhere = -series.GetSize();
  for (const SeriesCount& count : found) loadedElsewhere += count.files;
  std::vector<std::string> dicomLike;
  std::vector<unsigned char> head(64 << 10);
  for (int n = 1; n <= list.count; ++n) {
    const char* name = n == 1 ? list.GetFirst() : list.GetNext();
    if (name == nullptr) break;
    if (!name[0] || name[std::strlen(name) - 1] == '/') continue;
    const std::string path = std::string(folder) + "/" + name;
    if (std::binary_search(loaded.begin(), loaded.end(), path)) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      reason = path + ": cannot be read: " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::string why;
    FILE* file = ovrel::OpenRegularFile(path.c_str(), &why);
    if (file == nullptr) {
      reason = path + ": cannot be read: " + why;
      return false;
    }
    const size_t got = std::fread(head.data(), 1, head.size(), file);
    std::fclose(file);
    if (PlausibleDicomStart(head.data(), got,
                            static_cast<unsigned long long>(st.st_size)))
      dicomLike.push_back(path);
  }
  if (static_cast<int>(dicomLike.size()) <= loadedElsewhere) return true;
  // The parser's own messages stay off standard error, as while loading:
  // the file is named below.
  OFLogger logger = OFLog::getLogger("dcmtk.dcmdata");
  const dcmtk::log4cplus::LogLevel saved = logger.getLogLevel();
  logger.setLogLevel(OFLogger::OFF_LOG_LEVEL);
  std::string broken, why;
  for (std::string& path : dicomLike) {
    DcmFileFormat dcm;
    const OFCondition status = LoadDcmFile(&path[0], dcm);
    if (status.good()) continue;
    broken = path;
    // The loader's own refusals already begin with the file's name.
    why = status.text();
    if (why.compare(0, path.size() + 2, path + ": ") == 0)
      why.erase(0, path.size() + 2);
    break;
  }
  logger.setLogLevel(saved);
  if (broken.empty()) return true;
  reason = broken + ": not a readable DICOM file (" + why + ")";
  return false;
}

}  // namespace

bool LoadReferenceSeries(char* folder, char* seriesUID, const char* option,
                         bool quiet, ParseBudget keep,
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
  ReadDcmDirSeries(list, series, folder, seriesUID, quiet, found, keep);
  if (!NoBrokenSlice(list, folder, series, found, reason)) return false;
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
