#include "dicom/reference.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "dicom/dcmlib.h"
#include "dicom/enhanced.h"
#include "dicom/geometry.h"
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

// The kinds of entry passed over, in the order the note lists them, with
// the singular and plural words it counts them by.
struct Kind {
  const char* one;
  const char* many;
};
const Kind kKinds[] = {
    {"not DICOM", "not DICOM"},
    {"not a regular file", "not regular files"},
    {"with no data set", "with no data set"},
    {"unreadable of another series", "unreadable of other series"},
    {"DICOMDIR", "DICOMDIRs"},
    {"SEG", "SEGs"},
    {"SR", "SRs"},
    {"presentation state", "presentation states"},
    {"RT object", "RT objects"},
    {"parametric map", "parametric maps"},
    {"not an image", "not images"},
};
const size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

size_t KindIndex(const std::string& one) {
  for (size_t k = 0; k < kKindCount; ++k)
    if (one == kKinds[k].one) return k;
  return kKindCount - 1;
}

// "3 files passed over: 2 not DICOM, 1 DICOMDIR", or "" for no file.
std::string PassedOverNote(const std::vector<int>& counts) {
  int total = 0;
  std::string parts;
  for (size_t k = 0; k < kKindCount; ++k) {
    if (counts[k] == 0) continue;
    total += counts[k];
    parts += (parts.empty() ? "" : ", ") + std::to_string(counts[k]) + " " +
             (counts[k] == 1 ? kKinds[k].one : kKinds[k].many);
  }
  if (total == 0) return "";
  return std::to_string(total) + (total == 1 ? " file" : " files") +
         " passed over: " + parts;
}

// A folder's entries, names relative to the top folder, sub-folders
// listed in place (depth first).  Entries that are no regular file are
// counted, never opened; a folder met twice (a bind mount of its parent,
// say) is listed once.
class FolderTree {
 public:
  FolderTree(const std::string& top, FileList& files, int& notRegular)
      : top_(top), files_(files), notRegular_(notRegular) {}

  // False, with the reason naming the folder, when a folder cannot be
  // listed.
  bool List(const std::string& relative, std::string& reason) {
    const std::string path = relative.empty() ? top_ : top_ + "/" + relative;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 &&
        !visited_.insert({st.st_dev, st.st_ino}).second)
      return true;
    FileList list;
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    if (!list.MakeList(name.data())) {
      reason = path + (errno == ENOTDIR && relative.empty()
                           ? ": not a folder (give the folder of the series)"
                           : ": cannot list the DICOM folder (" +
                                 std::string(std::strerror(errno)) + ")");
      return false;
    }
    for (char* entry = list.GetFirst(); entry; entry = list.GetNext()) {
      std::string inner = relative.empty() ? entry : relative + "/" + entry;
      if (!inner.empty() && inner.back() == '/') {
        inner.pop_back();
        if (!List(inner, reason)) return false;
        continue;
      }
      struct stat file;
      const std::string full = top_ + "/" + inner;
      if (stat(full.c_str(), &file) == 0 && !S_ISREG(file.st_mode)) {
        ++notRegular_;
        continue;
      }
      // A name that cannot be looked at is left to the loader, whose
      // failure to open it names the file.
      char* copy = new char[inner.size() + 1];
      std::memcpy(copy, inner.c_str(), inner.size() + 1);
      files_.names.Add(copy);
      ++files_.count;
    }
    return true;
  }

 private:
  const std::string top_;
  FileList& files_;
  int& notRegular_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// True when Image Type (0008,0008) holds the value MOSAIC.
bool ImageTypeSaysMosaic(DcmDataset* dataset) {
  OFString value;
  for (unsigned long i = 0;
       dataset->findAndGetOFString(DCM_ImageType, value, i, OFFalse).good();
       ++i)
    if (value == "MOSAIC") return true;
  return false;
}

// The number of images the CSA image header of a Siemens file says its
// mosaic holds; 0 when it has none or says none.
int CsaMosaicImages(DcmDataset* dataset) {
  for (Uint16 block = 0x10; block <= 0xFF; ++block) {
    OFString creator;
    if (dataset
            ->findAndGetOFString(DcmTagKey(0x0029, block), creator, 0, OFFalse)
            .bad() ||
        creator != "SIEMENS CSA HEADER")
      continue;
    const Uint8* bytes = nullptr;
    unsigned long length = 0;
    if (dataset
            ->findAndGetUint8Array(
                DcmTagKey(0x0029, static_cast<Uint16>(block << 8 | 0x10)),
                bytes, &length, OFFalse)
            .good() &&
        bytes != nullptr)
      return CsaImagesInMosaic(bytes, length);
  }
  return 0;
}

const char kMRImageStorage[] = "1.2.840.10008.5.1.4.1.1.4";

// A Siemens mosaic among the slices, by Image Type on every slice and by
// the CSA image header of the first MR image (a mosaic series is all
// mosaics); false, with the reason naming the file, for one.
bool NoMosaic(OvrelArray<DcmFileFormat*>& slices, std::string& reason) {
  const std::string tail =
      ": a Siemens mosaic (its images tiled in one), which cannot be "
      "unpacked yet: give the series as single slices";
  for (int i = 0; i < slices.GetSize(); ++i) {
    if (ImageTypeSaysMosaic(slices[i]->getDataset())) {
      reason = SliceName(slices[i]) + tail;
      return false;
    }
  }
  if (slices.GetSize() == 0) return true;
  OFString sopClass;
  slices[0]->getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass);
  if (sopClass != kMRImageStorage) return true;
  // The keys hold no private element: the first file is read again.
  std::string path = SliceName(slices[0]);
  DcmFileFormat whole;
  if (LoadDcmFile(&path[0], whole).bad()) return true;  // judged later
  const int images = CsaMosaicImages(whole.getDataset());
  if (images > 1) {
    reason = path + ": a Siemens mosaic of " + std::to_string(images) +
             " images (CSA header NumberOfImagesInMosaic), which cannot be "
             "unpacked yet: give the series as single slices";
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The kind of object of a SOP class that is no image the commands take,
// as PassedOverKind names it; "" for any other class.
std::string KindOfClass(const std::string& c) {
  const auto under = [&c](const char* root) {
    const size_t n = std::strlen(root);
    return c.compare(0, n, root) == 0 && c.size() > n && c[n] == '.';
  };
  const std::string storage = "1.2.840.10008.5.1.4.1.1";
  if (c == "1.2.840.10008.1.3.10") return "DICOMDIR";
  if (c == storage + ".66.4" || c == storage + ".66.5") return "SEG";
  if (under("1.2.840.10008.5.1.4.1.1.88")) return "SR";
  if (under("1.2.840.10008.5.1.4.1.1.11")) return "presentation state";
  // RT Image Storage (.481.1) is an image; the other RT objects are not.
  if (under("1.2.840.10008.5.1.4.1.1.481") && c != storage + ".481.1")
    return "RT object";
  if (c == storage + ".30") return "parametric map";
  return "";
}

}  // namespace

std::string PassedOverKind(DcmFileFormat* dcm) {
  DcmDataset* dataset = dcm->getDataset();
  OFString uid;
  if (dataset->findAndGetOFString(DCM_SOPClassUID, uid).bad() || uid.empty())
    dcm->getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, uid);
  const std::string kind = KindOfClass(uid.c_str());
  if (!kind.empty()) return kind;
  // Image pixel attributes: an object with none of them is no image.  One
  // with some is kept, so that what it lacks is named.
  PixelFacts facts;
  const bool pixels = GetPixelFacts(dcm, facts) && facts.present;
  if (!pixels && !dataset->tagExists(DCM_Rows) &&
      !dataset->tagExists(DCM_Columns))
    return "not an image";
  return "";
}

int CsaImagesInMosaic(const unsigned char* bytes, size_t length) {
  const auto u32 = [bytes](size_t at) {
    return static_cast<uint32_t>(bytes[at]) | bytes[at + 1] << 8 |
           bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  };
  if (bytes == nullptr || length < 16 || std::memcmp(bytes, "SV10", 4) != 0)
    return 0;
  const uint32_t tags = u32(8);
  size_t at = 16;
  for (uint32_t t = 0; t < tags && t < 4096; ++t) {
    // A tag: its name (64 bytes), VM, VR (4 bytes), syngo data type,
    // number of items and a marker; then its items, each four words (the
    // second its length) and a value padded to four bytes.
    if (length - at < 84) return 0;
    const std::string name(
        reinterpret_cast<const char*>(bytes + at),
        strnlen(reinterpret_cast<const char*>(bytes + at), 64));
    const uint32_t items = u32(at + 76);
    at += 84;
    for (uint32_t k = 0; k < items && k < 4096; ++k) {
      if (length - at < 16) return 0;
      const size_t itemLength = u32(at + 4);
      at += 16;
      if (itemLength > length - at) return 0;
      if (name == "NumberOfImagesInMosaic" && itemLength > 0) {
        const std::string text(reinterpret_cast<const char*>(bytes + at),
                               itemLength);
        const long images = std::strtol(text.c_str(), nullptr, 10);
        return images > 0 && images < 1 << 20 ? static_cast<int>(images) : 0;
      }
      const size_t padded = (itemLength + 3) & ~static_cast<size_t>(3);
      if (padded > length - at) return 0;
      at += padded;
    }
    if (name == "NumberOfImagesInMosaic") return 0;
  }
  return 0;
}

ReferenceSeries::~ReferenceSeries() { Clear(); }

void ReferenceSeries::Clear() {
  for (int i = 0; i < slices_.GetSize(); ++i) delete slices_[i];
  slices_.size = 0;
}

void ReferenceSeries::TakeSlices(OvrelArray<DcmFileFormat*>& to) {
  for (int i = 0; i < slices_.GetSize(); ++i) to.Add(slices_[i]);
  slices_.size = 0;
}

bool ReferenceSeries::Load(const ReferenceRequest& request,
                           std::string& reason) {
  // The loaders name each file on which the toolkit throws; what is left
  // (a value read from the series as a whole) names the folder.
  try {
    return LoadFolder(request, reason);
  } catch (const std::exception& e) {
    Clear();
    reason = request.folder + ": the DICOM toolkit failed on a file of it (" +
             e.what() + ")";
    return false;
  }
}

bool ReferenceSeries::LoadFolder(const ReferenceRequest& request,
                                 std::string& reason) {
  Clear();
  warnings_.clear();
  note_.clear();
  found_.clear();
  uid_.clear();
  const std::string& folder = request.folder;
  FileList files;
  int notRegular = 0;
  FolderTree tree(folder, files, notRegular);
  if (!tree.List("", reason)) return false;

  std::vector<char> top(folder.begin(), folder.end());
  top.push_back('\0');
  OvrelArray<DcmFileFormat*> loaded, images;
  std::vector<UnloadedFile> unloaded;
  ReadDcmDirAll(files, top.data(),
                request.pixels ? SliceKeep::kVolume : SliceKeep::kKeys,
                request.quiet, request.keep, loaded, unloaded);

  std::vector<int> counts(kKindCount, 0);
  counts[KindIndex("not a regular file")] = notRegular;
  std::string refusal;
  for (int i = 0; i < loaded.GetSize(); ++i) {
    std::string kind;
    try {
      kind = PassedOverKind(loaded[i]);
    } catch (const std::exception& e) {
      // Odd values the toolkit throws on: the file is named, as one that
      // does not load.
      if (refusal.empty())
        refusal = SliceName(loaded[i]) +
                  ": not a readable DICOM file (the DICOM toolkit failed on "
                  "it (" +
                  e.what() + "))";
      delete loaded[i];
      continue;
    }
    if (kind.empty()) {
      images.Add(loaded[i]);
    } else {
      ++counts[KindIndex(kind)];
      delete loaded[i];
    }
  }
  loaded.size = 0;
  char uid[65] = {};
  std::snprintf(uid, sizeof uid, "%s", request.seriesUID.c_str());
  SplitSeries(images, slices_, uid, found_);
  const std::string chosen =
      request.seriesUID.empty() ? std::string(uid) : request.seriesUID;
  uid_ = chosen;

  // Files that did not load: passed over, named, or refusing the run.
  for (const UnloadedFile& file : unloaded) {
    switch (file.stage) {
      case LoadStage::kNotDicom:
        ++counts[KindIndex("not DICOM")];
        break;
      case LoadStage::kDirectory:
        ++counts[KindIndex("DICOMDIR")];
        break;
      case LoadStage::kNoDataSet:
        ++counts[KindIndex("with no data set")];
        warnings_.push_back(file.path +
                            ": a DICOM file header with no data set after "
                            "it; passed over");
        break;
      case LoadStage::kOpen:
        if (refusal.empty())
          refusal = file.path + ": cannot be read: " + file.why;
        break;
      default:
        if (!KindOfClass(file.sopClass).empty()) {
          // Its file meta information says it is no image (a DICOMDIR,
          // say): no slice of the series is lost with it.
          const std::string kind = KindOfClass(file.sopClass);
          ++counts[KindIndex(kind)];
          warnings_.push_back(file.path + ": not a readable DICOM file (" +
                              file.why + "); passed over, as it is a " + kind +
                              ", not an image");
        } else if (!file.seriesUID.empty() && !found_.empty() &&
                   file.seriesUID != chosen) {
          ++counts[KindIndex("unreadable of another series")];
          warnings_.push_back(file.path + ": not a readable DICOM file (" +
                              file.why + "); passed over, as it is of series " +
                              file.seriesUID + ", not the one taken");
        } else if (refusal.empty()) {
          refusal =
              file.path + ": not a readable DICOM file (" + file.why + ")";
        }
        break;
    }
  }
  note_ = PassedOverNote(counts);

  // Which series was taken when the folder holds several and none was
  // named; which exist when the one named is not there.
  if (request.seriesUID.empty() && found_.size() > 1)
    warnings_.push_back(
        "The DICOM folder " + folder + " holds " +
        std::to_string(found_.size()) + " series; converting " +
        SeriesLabel(found_[0]) +
        ", the series of its first file.  To convert another, give " +
        request.option +
        " with its Series Instance UID:" + SeriesLines(found_, 1));
  if (!refusal.empty()) {
    reason = refusal;
    return false;
  }
  if (slices_.GetSize() == 0) {
    if (!request.seriesUID.empty() && !found_.empty()) {
      reason = "The DICOM folder " + folder + " holds no series " +
               request.seriesUID + "; it holds (give one with " +
               request.option + "):" + SeriesLines(found_, 0);
      return false;
    }
    // No image at all: say what the folder holds instead.
    reason =
        folder + (note_.empty() ? ": no DICOM files (0 other files)"
                                : ": no DICOM image files (" + note_ + ")");
    return false;
  }
  if (!NoMosaic(slices_, reason)) return false;
  // An enhanced multi-frame image gives one slice per frame.
  if (!ExpandEnhancedFrames(slices_, request.pixels, reason)) return false;
  // A Slice Location that is text or not finite would order the slice as
  // if it were at 0 and break the frames apart: the file is named instead.
  for (int i = 0; i < slices_.GetSize(); ++i) {
    std::string problem;
    if (!CheckSliceNumbers(slices_[i], problem)) {
      reason = SliceName(slices_[i]) + ": " + problem;
      return false;
    }
  }
  return true;
}

int GroupReferenceFrames(const char* folder, OvrelArray<DcmFileFormat*>& series,
                         std::vector<OvrelArray<DcmFileFormat*>>& frames,
                         std::string& how, std::string& reason) {
  how.clear();
  // Geometry that cannot be trusted would order, group and place slices by
  // values they do not mean: the slice is named before anything is made.
  if (!CheckSeriesGeometry(series, reason)) return 0;
  const int frameCount = FindFrames(series, frames, how, reason);
  if (!reason.empty()) {
    reason = std::string(folder) + ": " + reason;
    return 0;
  }
  if (frameCount < 1) {
    reason = std::string(folder) + ": the DICOM files make no frame of slices";
    return 0;
  }
  // One line, that of the first frame, says when position decided the
  // order: the frames of a series are alike.
  std::string order;
  for (int f = 0; f < frameCount; ++f) {
    const std::string note = OrderFrameSlices(frames[f]);
    if (order.empty()) order = note;
  }
  if (!order.empty()) how += (how.empty() ? "" : "\n") + order;
  return frameCount;
}

}  // namespace dcmlib
