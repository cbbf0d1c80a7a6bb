// Loading DICOM files and series from a listed folder.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "dcmtk/oflog/oflog.h"
#include "dicom/dcmlib.h"

namespace dcmlib {

namespace {

// Values longer than this stay in the file until they are first used, so
// a loaded series holds its headers but not its pixel data.
const Uint32 kMaxReadLength = 4096;

// Folder and listed name joined with '/', without any length limit.
std::string JoinPath(const char* folder, const char* name) {
  std::string path(folder != nullptr ? folder : "");
  path += '/';
  path += name;
  return path;
}

// Keeps the toolkit's parser messages off standard error while a folder
// is searched: entries that do not load are dropped without a word.
class QuietParser {
 public:
  QuietParser()
      : logger_(OFLog::getLogger("dcmtk.dcmdata")),
        saved_(logger_.getLogLevel()) {
    logger_.setLogLevel(OFLogger::OFF_LOG_LEVEL);
  }
  ~QuietParser() { logger_.setLogLevel(saved_); }
  QuietParser(const QuietParser&) = delete;
  QuietParser& operator=(const QuietParser&) = delete;

 private:
  OFLogger logger_;
  dcmtk::log4cplus::LogLevel saved_;
};

// A file loaded by ReadDcmDir remembers where it came from; it is deleted
// like any DcmFileFormat, through the virtual destructor.
class SourcedFileFormat : public DcmFileFormat {
 public:
  explicit SourcedFileFormat(std::string path) : source(std::move(path)) {}
  const std::string source;
  // Set on the slices of ReadDcmDirKeys, whose data set holds no pixels.
  bool keysOnly = false;
  PixelFacts pixels;
};

// What a keys-only slice keeps of its file's data set.
const DcmTagKey kKeptTags[] = {
    DCM_SeriesInstanceUID,
    DCM_SliceLocation,
    DCM_InstanceNumber,
    DCM_EchoNumbers,
    DCM_Rows,
    DCM_Columns,
    DCM_BitsAllocated,
    DCM_SamplesPerPixel,
    DCM_PixelRepresentation,
};

PixelFacts FactsOf(DcmDataset* dataset) {
  PixelFacts facts;
  DcmElement* element = nullptr;
  if (dataset == nullptr) return facts;
  facts.xfer = dataset->getOriginalXfer();
  if (dataset->findAndGetElement(DCM_PixelData, element, OFFalse).good() &&
      element != nullptr) {
    facts.present = true;
    facts.vr = element->getTag().getEVR();
    facts.length = element->getLength();
  }
  return facts;
}

// A keys-only copy of a loaded slice.
SourcedFileFormat* KeysOf(SourcedFileFormat& full) {
  SourcedFileFormat* keys = new SourcedFileFormat(full.source);
  keys->keysOnly = true;
  DcmDataset* from = full.getDataset();
  DcmDataset* to = keys->getDataset();
  keys->pixels = FactsOf(from);
  for (const DcmTagKey& tag : kKeptTags) {
    DcmElement* element = nullptr;
    if (from->findAndGetElement(tag, element, OFFalse).good() &&
        element != nullptr)
      to->insert(static_cast<DcmElement*>(element->clone()), OFTrue);
  }
  return keys;
}

OFCondition LoadPath(const std::string& path, DcmFileFormat& dcm) {
  return dcm.loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange,
                      kMaxReadLength, ERM_autoDetect);
}

std::string SeriesInstanceUID(DcmFileFormat& dcm) {
  OFString value;
  DcmDataset* dataset = dcm.getDataset();
  if (dataset == nullptr ||
      !dataset->findAndGetOFString(DCM_SeriesInstanceUID, value, 0, OFFalse)
           .good()) {
    return std::string();
  }
  return std::string(value.c_str());
}

}  // namespace

bool LooksLikeDICOMFile(char* path) {
  if (path == nullptr) return false;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  unsigned char head[132];
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (got < sizeof head) return false;
  return std::memcmp(head + 128, "DICM", 4) == 0;
}

OFCondition LoadDcmFile(char* path, DcmFileFormat& dcm) {
  if (path == nullptr) return EC_InvalidFilename;
  return LoadPath(path, dcm);
}

namespace {

void ReadSeries(FileList& list, OvrelArray<DcmFileFormat*>& series,
                char* folder, char* seriesUID, bool allSeries, bool quiet,
                bool keysOnly) {
  if (!quiet) std::fprintf(stderr, "\nReading DICOM dir...\n");

  // The filter keeps the whole UID text even when the caller's buffer can
  // take only the 64 characters a UID may have.
  std::string filter(seriesUID != nullptr ? seriesUID : "");

  QuietParser quietParser;
  const int total = list.count;
  for (int n = 1; n <= total; ++n) {
    char* name = (n == 1) ? list.GetFirst() : list.GetNext();
    if (name == nullptr) break;
    if (!quiet) std::fprintf(stderr, "\rReading file %d out of %d", n, total);

    DcmFileFormat* dcm = new SourcedFileFormat(JoinPath(folder, name));
    if (!LoadPath(static_cast<SourcedFileFormat*>(dcm)->source, *dcm).good()) {
      delete dcm;
      continue;
    }

    if (series.GetSize() == 0 && filter.empty()) {
      filter = SeriesInstanceUID(*dcm);
      if (seriesUID != nullptr) {
        const size_t kept = filter.size() < 64 ? filter.size() : 64;
        std::memcpy(seriesUID, filter.data(), kept);
        seriesUID[kept] = '\0';
      }
    } else if (!allSeries) {
      if (SeriesInstanceUID(*dcm) != filter) {
        delete dcm;
        continue;
      }
    }
    if (keysOnly) {
      DcmFileFormat* keys = KeysOf(*static_cast<SourcedFileFormat*>(dcm));
      delete dcm;
      dcm = keys;
    }
    series.Add(dcm);
  }

  if (!quiet) std::fprintf(stderr, "\n");
}

}  // namespace

void ReadDcmDir(FileList& list, OvrelArray<DcmFileFormat*>& series,
                char* folder, char* seriesUID, bool allSeries, bool quiet) {
  ReadSeries(list, series, folder, seriesUID, allSeries, quiet, false);
}

void ReadDcmDirKeys(FileList& list, OvrelArray<DcmFileFormat*>& series,
                    char* folder, char* seriesUID, bool allSeries, bool quiet) {
  ReadSeries(list, series, folder, seriesUID, allSeries, quiet, true);
}

bool GetPixelFacts(DcmFileFormat* dcm, PixelFacts& facts) {
  if (dcm == nullptr) return false;
  const SourcedFileFormat* sourced = dynamic_cast<SourcedFileFormat*>(dcm);
  if (sourced != nullptr && sourced->keysOnly) {
    facts = sourced->pixels;
    return true;
  }
  if (dcm->getDataset() == nullptr) return false;
  facts = FactsOf(dcm->getDataset());
  return true;
}

OFCondition LoadSource(DcmFileFormat* slice, DcmFileFormat& dcm) {
  const char* path = SourcePath(slice);
  if (path == nullptr || *path == '\0') return EC_InvalidFilename;
  return LoadPath(path, dcm);
}

void ReadDcmDir(FileList& list, OvrelArray<DcmFileFormat*>& series,
                char* folder, char* seriesUID, bool allSeries) {
  ReadDcmDir(list, series, folder, seriesUID, allSeries, false);
}

const char* SourcePath(DcmFileFormat* dcm) {
  const SourcedFileFormat* sourced = dynamic_cast<SourcedFileFormat*>(dcm);
  return sourced != nullptr ? sourced->source.c_str() : "";
}

void ReadDcmFile(FileList& list, char* folder, DcmFileFormat& dcm) {
  QuietParser quietParser;
  const int total = list.count;
  for (int n = 1; n <= total; ++n) {
    char* name = (n == 1) ? list.GetFirst() : list.GetNext();
    if (name == nullptr) break;
    std::string path = JoinPath(folder, name);
    if (!LooksLikeDICOMFile(&path[0])) continue;
    if (LoadPath(path, dcm).good()) return;
  }
}

}  // namespace dcmlib
