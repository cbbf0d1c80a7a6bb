// Loading DICOM files and series from a listed folder.
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcistrma.h"
#include "dcmtk/dcmdata/dcistrmb.h"
#include "dcmtk/dcmdata/dcistrmf.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcobject.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/oflog/oflog.h"
#include "dicom/dcmlib.h"
#include "dicom/enhanced.h"
#include "dicom/report.h"
#include "ovrel/regularfile.h"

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

// What a keys-only slice keeps of its file's data set.
const DcmTagKey kKeptTags[] = {
    DCM_SeriesInstanceUID,
    DCM_SliceLocation,
    DCM_InstanceNumber,
    DCM_EchoNumbers,
    // Where FindFrames places the slice, and its plane geometry, checked
    // before the slices are ordered.
    DCM_ImagePositionPatient,
    DCM_ImageOrientationPatient,
    DCM_PixelSpacing,
    DCM_Rows,
    DCM_Columns,
    DCM_BitsAllocated,
    DCM_BitsStored,
    DCM_HighBit,
    DCM_SamplesPerPixel,
    DCM_PixelRepresentation,
    // The converter compares them with a volume's own value scaling.
    DCM_RescaleSlope,
    DCM_RescaleIntercept,
    // An enhanced multi-frame image: its frames are read from these.
    DCM_SOPClassUID,
    DCM_NumberOfFrames,
    DCM_SharedFunctionalGroupsSequence,
    DCM_PerFrameFunctionalGroupsSequence,
    // A mosaic says so here.
    DCM_ImageType,
};

// What a slice that a volume is made of keeps of its file's data set: the
// keys above, the ordering keys below, the voxel size, the Pixel Data and
// the acquisition's parameters.
const DcmTagKey kVolumeTags[] = {
    DCM_SeriesInstanceUID,
    DCM_AcquisitionTime,
    DCM_ContentTime,
    DCM_SliceThickness,
    DCM_TriggerTime,
    DCM_EchoNumbers,
    DCM_AcquisitionNumber,
    DCM_InstanceNumber,
    DCM_ImagePositionPatient,
    DCM_ImageOrientationPatient,
    DCM_TemporalPositionIdentifier,
    DCM_SliceLocation,
    DCM_SamplesPerPixel,
    DCM_Rows,
    DCM_Columns,
    DCM_PixelSpacing,
    DCM_BitsAllocated,
    DCM_BitsStored,
    DCM_HighBit,
    DCM_PixelRepresentation,
    DCM_RescaleIntercept,
    DCM_RescaleSlope,
    DCM_SOPClassUID,
    DCM_NumberOfFrames,
    DCM_SharedFunctionalGroupsSequence,
    DCM_PerFrameFunctionalGroupsSequence,
    DCM_ImageType,
    DCM_PixelData,
    // What dcm2vol's sidecar says of the acquisition.
    DCM_SpecificCharacterSet,
    DCM_Modality,
    DCM_Manufacturer,
    DCM_ManufacturerModelName,
    DCM_InstitutionName,
    DCM_MagneticFieldStrength,
    DCM_SeriesDescription,
    DCM_ProtocolName,
    DCM_SeriesNumber,
    DCM_RepetitionTime,
    DCM_EchoTime,
    DCM_InversionTime,
    DCM_FlipAngle,
    DCM_SpacingBetweenSlices,
    DCM_InPlanePhaseEncodingDirection,
};

// What tells apart the slices taken at one position.  Only a series whose
// slices share positions reads them, so a keys-only slice takes them from
// its file when FindFrames asks (LoadOrderingKeys): in a long series of
// small files they would be a fifth of what its keys hold.
const DcmTagKey kOrderingTags[] = {
    DCM_TemporalPositionIdentifier,
    DCM_TriggerTime,
    DCM_AcquisitionNumber,
    DCM_AcquisitionTime,
    DCM_ContentTime,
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

// Whether a keys-only slice keeps the element of this tag.
bool IsKeptTag(const DcmTagKey& tag) {
  for (const DcmTagKey& kept : kKeptTags)
    if (kept == tag) return true;
  return false;
}

// A keys-only copy of a loaded slice.  The data set is walked once: a
// search per kept tag would walk it from its start again for each.
Slice* KeysOf(Slice& full) {
  Slice* keys = new Slice(full.record.path);
  keys->record.keysOnly = true;
  DcmDataset* from = full.getDataset();
  DcmDataset* to = keys->getDataset();
  keys->record.pixels.xfer = from->getOriginalXfer();
  // The class of an object whose data set does not name it (a DICOMDIR),
  // and the syntax the file declares (one the toolkit does not know is
  // refused by name, dcmlib::KnownSyntax).
  for (const DcmTagKey& tag :
       {DCM_MediaStorageSOPClassUID, DCM_TransferSyntaxUID}) {
    OFString value;
    if (full.getMetaInfo()->findAndGetOFString(tag, value).good())
      keys->getMetaInfo()->putAndInsertString(tag, value.c_str());
  }
  for (DcmObject* object = from->nextInContainer(nullptr); object != nullptr;
       object = from->nextInContainer(object)) {
    DcmElement* element = static_cast<DcmElement*>(object);
    const DcmTagKey tag = element->getTag();
    if (tag == DCM_PixelData) {
      keys->record.pixels.present = true;
      keys->record.pixels.vr = element->getTag().getEVR();
      keys->record.pixels.length = element->getLength();
    } else if (IsKeptTag(tag)) {
      to->insert(static_cast<DcmElement*>(element->clone()), OFTrue);
    }
  }
  return keys;
}

// Drops from a loaded file's data set every element that a volume is not
// made of.
void KeepVolumeTags(DcmDataset* dataset) {
  DcmObject* object = dataset->nextInContainer(nullptr);
  while (object != nullptr) {
    DcmObject* next = dataset->nextInContainer(object);
    const DcmTagKey key = object->getTag();
    if (std::find(std::begin(kVolumeTags), std::end(kVolumeTags), key) ==
        std::end(kVolumeTags))
      delete dataset->remove(object);
    object = next;
  }
}

// Files up to this size are taken in with one read and parsed from memory;
// a larger one (a multi-frame image, say) is left to the toolkit's own
// file stream, so that its pixels are never held twice.
const off_t kWholeFileLimit = 64 << 20;
const off_t kLargeFileHead = 64 << 10;

// Condition texts of the loader's own refusals.
OFCondition LoadFailure(const std::string& path, const std::string& why) {
  return OFCondition(OFM_dcmdata, 0xF10, OF_error, (path + ": " + why).c_str());
}

// The value representations a data element may be written with.
bool IsVRName(unsigned char a, unsigned char b) {
  static const char* const kNames[] = {
      "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
      "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
      "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
  for (const char* name : kNames) {
    if (a == static_cast<unsigned char>(name[0]) &&
        b == static_cast<unsigned char>(name[1]))
      return true;
  }
  return false;
}

}  // namespace

namespace {

unsigned Little16(const unsigned char* p) { return p[0] | (p[1] << 8); }
unsigned long long Little32(const unsigned char* p) {
  return static_cast<unsigned long long>(p[0]) | (p[1] << 8) | (p[2] << 16) |
         (static_cast<unsigned long long>(p[3]) << 24);
}
unsigned long long Big32(const unsigned char* p) {
  return (static_cast<unsigned long long>(p[0]) << 24) | (p[1] << 16) |
         (p[2] << 8) | p[3];
}

// The value representations whose explicit form has a 32-bit length after
// two reserved bytes.
bool HasLongLength(unsigned char a, unsigned char b) {
  static const char* const kNames[] = {"OB", "OD", "OF", "OL", "OV", "OW",
                                       "SQ", "UC", "UN", "UR", "UT", "UV"};
  for (const char* name : kNames)
    if (a == static_cast<unsigned char>(name[0]) &&
        b == static_cast<unsigned char>(name[1]))
      return true;
  return false;
}

// True when the element at head[at] (8 bytes or more of it in head) can
// begin a data set of a file of fileSize bytes: its group is not 0000 (a
// run of zero bytes, or a command element, which no file's data set
// holds), and its value, read as explicit or implicit VR in either byte
// order, fits in the file (or has undefined length).
bool PlausibleFirstElement(const unsigned char* head, size_t length, size_t at,
                           unsigned long long fileSize) {
  const unsigned char* p = head + at;
  if ((p[0] | p[1]) == 0) return false;
  const unsigned long long rest = fileSize - at;
  const auto fits = [rest](unsigned long long value, unsigned header) {
    return value == 0xFFFFFFFFull || value + header <= rest;
  };
  if (IsVRName(p[4], p[5])) {
    if (!HasLongLength(p[4], p[5]))
      return fits(Little16(p + 6), 8) || fits((p[6] << 8) | p[7], 8);
    if (at + 12 > length) return true;
    return fits(Little32(p + 8), 12) || fits(Big32(p + 8), 12);
  }
  return fits(Little32(p + 4), 8) || fits(Big32(p + 4), 8);
}

// "DICM" after the 128-byte preamble, or at the very start.
bool HasDicomPrefix(const unsigned char* head, size_t length) {
  return (length >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) ||
         (length >= 4 && std::memcmp(head, "DICM", 4) == 0);
}

// The file meta information ends where its group 0002 ends.  A File Meta
// Information Group Length (0002,0000) that says otherwise would make the
// toolkit take the data set for meta information (and the file for no
// image) or the meta information for the data set: the value is set to
// the length of the group's elements as they lie in the bytes.  Returns
// false when the group runs past the bytes read, so its length cannot be
// told (the value is left as it is).
bool TrueMetaGroupLength(unsigned char* head, size_t length) {
  size_t at = 0;
  if (length >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) {
    at = 132;
  } else if (length >= 4 && std::memcmp(head, "DICM", 4) == 0) {
    at = 4;
  } else {
    return true;
  }
  if (at + 12 > length || Little16(head + at) != 0x0002 ||
      Little16(head + at + 2) != 0x0000 ||
      std::memcmp(head + at + 4, "UL", 2) != 0 || Little16(head + at + 6) != 4)
    return true;
  unsigned char* value = head + at + 8;
  const size_t first = at + 12;
  at = first;
  while (at + 8 <= length && Little16(head + at) == 0x0002) {
    size_t header = 8;
    unsigned long long size = Little16(head + at + 6);
    if (HasLongLength(head[at + 4], head[at + 5])) {
      if (at + 12 > length) return false;
      size = Little32(head + at + 8);
      header = 12;
    } else if (!IsVRName(head[at + 4], head[at + 5])) {
      return true;  // not explicit VR: the toolkit's own reading decides
    }
    if (size > length - at - header) return false;
    at += header + static_cast<size_t>(size);
  }
  if (at + 8 > length && at != length) return false;
  const unsigned long long group = at - first;
  if (Little32(value) != group)
    for (int k = 0; k < 4; ++k) value[k] = (group >> (8 * k)) & 0xFF;
  return true;
}

// Whether the data set that starts at head[at] holds a Directory Record
// Sequence (0004,1220) among its first elements (those of groups up to
// 0004, in explicit or implicit VR little endian): a DICOMDIR.  Its records
// are not parsed: no command reads them, and the toolkit's reader of
// directory records throws on some odd values, leaking what it had built.
bool HoldsDirectoryRecords(const unsigned char* head, size_t length,
                           size_t at) {
  while (at + 8 <= length) {
    const unsigned group = Little16(head + at);
    const unsigned element = Little16(head + at + 2);
    if (group > 0x0004) return false;
    if (group == 0x0004 && element == 0x1220) return true;
    unsigned long long value;
    size_t header = 8;
    if (IsVRName(head[at + 4], head[at + 5])) {
      if (HasLongLength(head[at + 4], head[at + 5])) {
        if (at + 12 > length) return false;
        value = Little32(head + at + 8);
        header = 12;
      } else {
        value = Little16(head + at + 6);
      }
    } else {
      value = Little32(head + at + 4);
    }
    if (value == 0xFFFFFFFFull || value > length - at - header) {
      // An element the walk cannot step over (a damaged length or value
      // representation) among a directory's own elements: the sequence's
      // tag is looked for in the bytes that follow.
      if (group != 0x0004) return false;
      static const unsigned char kTag[] = {0x04, 0x00, 0x20, 0x12};
      const unsigned char* end = head + std::min(length, at + (64 << 10));
      return std::search(head + at, end, kTag, kTag + 4) != end;
    }
    at += header + static_cast<size_t>(value);
  }
  return false;
}

// Where the data set begins: after the preamble, "DICM" and the group 0002
// elements (explicit VR little endian), or at the start of a bare one.
size_t DataSetStart(const unsigned char* head, size_t length) {
  size_t at = 0;
  if (length >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) {
    at = 132;
  } else if (length >= 4 && std::memcmp(head, "DICM", 4) == 0) {
    at = 4;
  } else {
    return 0;
  }
  while (at + 8 <= length && Little16(head + at) == 0x0002) {
    size_t header = 8;
    unsigned long long value = Little16(head + at + 6);
    if (HasLongLength(head[at + 4], head[at + 5])) {
      if (at + 12 > length) return length;
      value = Little32(head + at + 8);
      header = 12;
    }
    if (value > length - at - header) return length;
    at += header + static_cast<size_t>(value);
  }
  return at;
}

}  // namespace

bool PlausibleDicomStart(const unsigned char* head, size_t length,
                         unsigned long long fileSize) {
  size_t at = 0;
  if (length >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) {
    at = 132;
  } else if (length >= 4 && std::memcmp(head, "DICM", 4) == 0) {
    at = 4;
  }
  if (at > 0) {
    // The file meta information: group 0002 elements in explicit VR little
    // endian.  An element claiming more bytes than the file holds, or a
    // file that ends with them, or goes on with no element a data set can
    // start with, is no DICOM file; the toolkit would otherwise read a
    // huge file of zero bytes element by element.
    bool deflated = false;
    while (at + 8 <= length && Little16(head + at) == 0x0002) {
      unsigned long long value = 0;
      unsigned header = 8;
      if (IsVRName(head[at + 4], head[at + 5])) {
        if (HasLongLength(head[at + 4], head[at + 5])) {
          if (at + 12 > length) return true;  // beyond what was read
          value = Little32(head + at + 8);
          header = 12;
        } else {
          value = Little16(head + at + 6);
        }
      } else {
        value = Little32(head + at + 4);
      }
      if (value == 0xFFFFFFFFull) return true;  // left to the toolkit
      if (value + header > fileSize - at) return false;
      // A data set in Deflated Explicit VR Little Endian follows as a zlib
      // stream, whose bytes are no data element.
      if (Little16(head + at + 2) == 0x0010 && at + header + value <= length) {
        static const char kDeflated[] = "1.2.840.10008.1.2.1.99";
        const size_t n = sizeof kDeflated - 1;
        const char* uid = reinterpret_cast<const char*>(head + at + header);
        deflated = (value == n || (value == n + 1 && uid[n] == '\0')) &&
                   std::memcmp(uid, kDeflated, n) == 0;
      }
      at += header + static_cast<size_t>(value);
    }
    if (at >= fileSize || fileSize - at < 8) return false;
    if (at + 8 > length || deflated) return true;
    return PlausibleFirstElement(head, length, at, fileSize);
  }
  if (length < 8) return false;
  // A data set without preamble starts with its file meta information
  // (group 0002) or with its first identifying element (group 0008), in
  // either byte order.
  const unsigned little = head[0] | (head[1] << 8);
  const unsigned big = (head[0] << 8) | head[1];
  if (little != 0x0002 && little != 0x0008 && big != 0x0008) return false;
  if (IsVRName(head[4], head[5])) return true;  // explicit VR
  // Implicit VR: a 32-bit length that the file can hold, or "undefined".
  const unsigned long long valueLength =
      static_cast<unsigned long long>(head[4]) | (head[5] << 8) |
      (head[6] << 16) | (static_cast<unsigned long long>(head[7]) << 24);
  return valueLength == 0xFFFFFFFFull || valueLength <= fileSize - 8;
}

namespace {

// Passes on the bytes of a file and ends the stream once the parser has
// read kZeroRunLimit zero bytes in a row.  No data element of a data set
// begins with a zero tag, and a value longer than the read limit is
// skipped, not read, while values are left in the file; so a run that long
// is the filler of a damaged or sparse file, which the toolkit would
// otherwise parse as zero-tag elements eight bytes at a time (some 0.15 s
// per MB).  When values are read whole (pixel data of zeros) the guard is
// off.
class ZeroRunGuard : public DcmProducer {
 public:
  ZeroRunGuard(DcmProducer& inner, bool on) : inner_(inner), on_(on) {}
  OFBool good() const override { return !tripped_ && inner_.good(); }
  OFCondition status() const override {
    return tripped_ ? EC_InvalidStream : inner_.status();
  }
  OFBool eos() override { return tripped_ || inner_.eos(); }
  offile_off_t avail() override { return tripped_ ? 0 : inner_.avail(); }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    if (tripped_) return 0;
    const offile_off_t got = inner_.read(buf, buflen);
    if (!on_ || got <= 0) return got;
    const unsigned char* bytes = static_cast<const unsigned char*>(buf);
    if (run_ + got < kZeroRunLimit) {
      // No run can reach the limit within these bytes: only the zeros that
      // end them carry over to the next read, and they are counted from
      // the end (a byte-by-byte look at every byte of every file costs
      // more than a tenth of its parse).
      offile_off_t end = got;
      while (end > 0 && bytes[end - 1] == 0) --end;
      run_ = end == 0 ? run_ + got : got - end;
      return got;
    }
    for (offile_off_t i = 0; i < got; ++i) {
      if (bytes[i] != 0) {
        run_ = 0;
      } else if (++run_ >= kZeroRunLimit) {
        tripped_ = true;
      }
    }
    return got;
  }
  offile_off_t skip(offile_off_t skiplen) override {
    if (tripped_) return 0;
    run_ = 0;
    return inner_.skip(skiplen);
  }
  void putback(offile_off_t num) override { inner_.putback(num); }
  bool Tripped() const { return tripped_; }

  // Far more than a legitimate file can hold between two data elements:
  // the longest value read is the read limit (4096 bytes).
  static const offile_off_t kZeroRunLimit = 256 << 10;

 private:
  DcmProducer& inner_;
  const bool on_;
  bool tripped_ = false;
  offile_off_t run_ = 0;
};

// The toolkit parses nested sequences by recursion, a few stack frames per
// level, so a file nesting thousands of sequences deep would overflow the
// stack.  The stream the toolkit reads from measures, at each of the
// toolkit's reads, how much stack the parse has taken since it began; past
// kParseStack (or half of what the thread has left, if less) it reports
// the end of its data, and the toolkit unwinds with an error.  A real
// object nests a few levels; the budget allows some hundreds (fewer under
// the sanitizers, whose frames are larger), and a data set within it is
// shallow enough for every later walk, copy and destruction of it.
class StackBudget {
 public:
  static const uintptr_t kParseStack = 512 << 10;

  StackBudget() : base_(Here()), budget_(kParseStack) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        const uintptr_t bottom = reinterpret_cast<uintptr_t>(low);
        const uintptr_t left = base_ > bottom ? (base_ - bottom) / 2 : 0;
        if (left < budget_) budget_ = left;
      }
      pthread_attr_destroy(&attr);
    }
  }
  // True (and from then on) once the parse has taken more than its budget.
  bool Spent() const {
    if (!spent_ && base_ > Here() && base_ - Here() > budget_) spent_ = true;
    return spent_;
  }
  bool WasSpent() const { return spent_; }

 private:
  static uintptr_t Here() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  }
  const uintptr_t base_;
  uintptr_t budget_;
  mutable bool spent_ = false;
};

// The bytes the image pixels of a data set need as its attributes say
// (Rows x Columns x frames x samples x bytes per sample); 0 while Rows,
// Columns or Bits Allocated is not known.
unsigned long long PixelBytesNeeded(DcmDataset* dataset) {
  Uint16 rows = 0, columns = 0, bits = 0, samples = 1;
  if (dataset == nullptr || dataset->findAndGetUint16(DCM_Rows, rows).bad() ||
      dataset->findAndGetUint16(DCM_Columns, columns).bad() ||
      dataset->findAndGetUint16(DCM_BitsAllocated, bits).bad())
    return 0;
  if (dataset->findAndGetUint16(DCM_SamplesPerPixel, samples).bad() ||
      samples == 0)
    samples = 1;
  long frames = 1;
  if (dataset->findAndGetLongInt(DCM_NumberOfFrames, frames).bad() ||
      frames < 1)
    frames = 1;
  return static_cast<unsigned long long>(rows) * columns *
         static_cast<unsigned long long>(frames) * samples * ((bits + 7) / 8);
}

// What an inflated data set may hold besides its pixels.
const unsigned long long kInflateSlack = 16 << 20;

// A DICOM input stream whose reads stop once the parse's stack budget is
// spent (StackBudget), or, in a deflated data set, once the bytes inflated
// exceed what its pixels need (PixelBytesNeeded, looked up in the data set
// as far as it is parsed) plus kInflateSlack: a few megabytes of deflated
// zeros inflate to gigabytes, which are refused while they are inflated.
class BudgetedStream : public DcmInputStream {
 public:
  explicit BudgetedStream(DcmProducer* producer) : DcmInputStream(producer) {}
  // The data set being parsed from the stream, whose attributes bound it.
  void Fill(DcmFileFormat* dcm) { dcm_ = dcm; }
  OFBool good() const override { return !Stopped() && DcmInputStream::good(); }
  OFCondition status() const override {
    return Stopped() ? EC_InvalidStream : DcmInputStream::status();
  }
  OFBool eos() override { return Stopped() || DcmInputStream::eos(); }
  offile_off_t avail() override {
    return Stopped() ? 0 : DcmInputStream::avail();
  }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    if (Stopped()) return 0;
    return Count(DcmInputStream::read(buf, buflen), buf);
  }
  offile_off_t skip(offile_off_t skiplen) override {
    if (Stopped()) return 0;
    return Count(DcmInputStream::skip(skiplen));
  }
  OFCondition installCompressionFilter(E_StreamCompression type) override {
    const OFCondition status = DcmInputStream::installCompressionFilter(type);
    if (status.good()) inflating_ = true;
    return status;
  }
  bool TooDeep() const { return budget_.WasSpent(); }
  // Of a deflated data set that inflated past its bound: the bound, else 0.
  unsigned long long Inflated() const { return bomb_ ? bound_ : 0; }

 private:
  bool Stopped() const { return bomb_ || budget_.Spent(); }
  offile_off_t Count(offile_off_t got, const void* bytes = nullptr) {
    if (!inflating_ || got <= 0) return got;
    inflated_ += static_cast<unsigned long long>(got);
    if (bytes != nullptr) WatchHeader(static_cast<const Uint8*>(bytes), got);
    if (inflated_ > kInflateSlack)
      Bound(PixelBytesNeeded(Dataset()), inflated_);
    return got;
  }
  // The toolkit reads an element's tag, value representation and length a
  // few bytes at a time, and allocates the value before reading it: the
  // last 12 bytes of such small reads are watched for the header of the
  // Pixel Data (explicit VR little endian, as a deflated data set always
  // is), so that a length past what the image needs is refused before it
  // is allocated.
  void WatchHeader(const Uint8* bytes, offile_off_t got) {
    if (got > 8) {
      header_.clear();
      return;
    }
    header_.insert(header_.end(), bytes, bytes + got);
    if (header_.size() > 12) header_.erase(header_.begin(), header_.end() - 12);
    static const Uint8 kTag[] = {0xE0, 0x7F, 0x10, 0x00};
    if (header_.size() < 12 || std::memcmp(header_.data(), kTag, 4) != 0 ||
        header_[4] != 'O' || (header_[5] != 'W' && header_[5] != 'B'))
      return;
    const unsigned long long length = Little32(header_.data() + 8);
    if (length != 0xFFFFFFFFull) Bound(PixelBytesNeeded(Dataset()), length);
  }
  // Refuses `bytes` when they are more than `need` plus the slack, with a
  // need known.
  void Bound(unsigned long long need, unsigned long long bytes) {
    if (need == 0 && inflated_ <= kInflateSlack) return;
    bound_ = need + kInflateSlack;
    if (bytes > bound_) bomb_ = true;
  }
  DcmDataset* Dataset() const {
    return dcm_ != nullptr ? dcm_->getDataset() : nullptr;
  }

  StackBudget budget_;
  DcmFileFormat* dcm_ = nullptr;
  bool inflating_ = false;
  bool bomb_ = false;
  unsigned long long inflated_ = 0;
  unsigned long long bound_ = 0;
  std::vector<Uint8> header_;
};

// A DICOM input stream over a file's bytes in memory.  Values longer than
// the read limit are either taken from memory at once (`deferLarge` false)
// or, as the toolkit's file stream does, left in the file and read from it
// on first use; the latter keeps a series' pixel data out of memory.
class FileBytesStream : public BudgetedStream {
 public:
  FileBytesStream(const std::string& path, const void* bytes, size_t size,
                  bool deferLarge)
      : BudgetedStream(&guard_),
        path_(path),
        deferLarge_(deferLarge),
        guard_(producer_, deferLarge) {
    producer_.setBuffer(bytes, static_cast<offile_off_t>(size));
    producer_.setEos();
  }

  DcmInputStreamFactory* newFactory() const override {
    // Behind a decompression filter the file offset is not the stream's.
    if (!deferLarge_ || currentProducer() != &guard_) return nullptr;
    return new DcmInputFileStreamFactory(OFFilename(path_.c_str()), tell());
  }
  bool ZeroRun() const { return guard_.Tripped(); }

 private:
  DcmBufferProducer producer_;
  const std::string path_;
  const bool deferLarge_;
  ZeroRunGuard guard_;
};

// The toolkit's file stream with the zero-run guard, for files too large
// to take in whole; values over the read limit stay in the file.
class GuardedFileStream : public BudgetedStream {
 public:
  explicit GuardedFileStream(const std::string& path)
      : BudgetedStream(&guard_),
        path_(path),
        file_(OFFilename(path.c_str())),
        guard_(file_, true) {}

  DcmInputStreamFactory* newFactory() const override {
    if (currentProducer() != &guard_) return nullptr;
    return new DcmInputFileStreamFactory(OFFilename(path_.c_str()), tell());
  }
  bool ZeroRun() const { return guard_.Tripped(); }

 private:
  const std::string path_;
  DcmFileProducer file_;
  ZeroRunGuard guard_;
};

// What DcmFileFormat::loadFile does around its read, on any stream.
OFCondition ParseStream(DcmFileFormat& dcm, DcmInputStream& stream) {
  OFCondition status = stream.status();
  if (status.good()) status = dcm.clear();
  if (status.good()) {
    const E_FileReadMode oldMode = dcm.getReadMode();
    dcm.setReadMode(ERM_autoDetect);
    dcm.transferInit();
    status = dcm.read(stream, EXS_Unknown, EGL_noChange, kMaxReadLength);
    dcm.transferEnd();
    dcm.setReadMode(oldMode);
  }
  return status;
}

const char kZeroRunWhy[] = "a run of zero bytes where data elements should be";

// The reason of a file on which the toolkit threw.
std::string ToolkitFailure(const std::exception& e) {
  return std::string("the DICOM toolkit failed on it (") + e.what() + ")";
}

// The first element of a parsed data set whose length is more than the
// whole file holds, as "element (7FE0,0010) claims 4026531840 bytes ...",
// or, of a deflated data set, a Pixel Data longer than its image needs;
// "" when there is none.  The toolkit would take such a length at its word and
// ask for that much memory when the value is read.
std::string LengthPastEnd(DcmFileFormat& dcm, unsigned long long fileSize) {
  DcmStack stack;
  DcmDataset* dataset = dcm.getDataset();
  if (dataset == nullptr) return std::string();
  // An inflated data set may well be larger than its file, but not its
  // Pixel Data larger than its image.
  if (dataset->getOriginalXfer() == EXS_DeflatedLittleEndianExplicit) {
    DcmElement* pixels = nullptr;
    const unsigned long long need = PixelBytesNeeded(dataset);
    if (need == 0 ||
        dataset->findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() ||
        pixels == nullptr)
      return std::string();
    const Uint32 length = pixels->getLengthField();
    if (length == DCM_UndefinedLength || length <= need + kInflateSlack)
      return std::string();
    return "its deflated Pixel Data claims " + std::to_string(length) +
           " bytes, more than the " + std::to_string(need) +
           " its image needs (Rows x Columns x frames x bytes per pixel)";
  }
  while (dataset->nextObject(stack, OFTrue).good()) {
    DcmObject* object = stack.top();
    const Uint32 length = object->getLengthField();
    if (length == DCM_UndefinedLength || length <= fileSize) continue;
    char text[160];
    std::snprintf(text, sizeof text,
                  "element (%04X,%04X) claims %lu bytes, more than the %llu "
                  "bytes of the whole file",
                  object->getGTag(), object->getETag(),
                  static_cast<unsigned long>(length), fileSize);
    return text;
  }
  return std::string();
}

// Parses the stream into dcm and judges the parse: the stream's own
// refusals (nesting past the stack budget, a run of zero bytes), a length
// past the end of the file, and an exception thrown by the toolkit on odd
// values, each become the file's reason.
template <typename Stream>
OFCondition ParseJudged(const std::string& path, DcmFileFormat& dcm,
                        Stream& stream, unsigned long long fileSize) {
  OFCondition status;
  try {
    stream.Fill(&dcm);
    status = ParseStream(dcm, stream);
    if (stream.Inflated() > 0)
      return LoadFailure(
          path, "its deflated data set inflates to more than the " +
                    std::to_string(stream.Inflated()) +
                    " bytes its image needs (Rows x Columns x frames x "
                    "bytes per pixel, and " +
                    std::to_string(kInflateSlack >> 20) +
                    " MiB for the rest); not inflated further");
    if (stream.TooDeep())
      return LoadFailure(path,
                         "sequences nested too deep to be read: the parse "
                         "took more than " +
                             std::to_string(StackBudget::kParseStack >> 10) +
                             " KiB of stack");
    if (stream.ZeroRun()) return LoadFailure(path, kZeroRunWhy);
    const std::string past = LengthPastEnd(dcm, fileSize);
    if (!past.empty()) return LoadFailure(path, past);
  } catch (const std::exception& e) {
    // What was read stays, for the caller to tell what the file is.
    return LoadFailure(path, ToolkitFailure(e));
  }
  return status;
}

// The memory a file is read into, kept from one file to the next: a new
// buffer for every file costs a page fault for every page of every file.
// A buffer grown past kKeptBytes is given back once the file is parsed.
class ReusedBuffer {
 public:
  explicit ReusedBuffer(size_t size) : bytes_(Kept()) {
    if (bytes_.size() < size) bytes_.resize(size);
  }
  ~ReusedBuffer() {
    if (bytes_.size() > kKeptBytes) std::vector<unsigned char>().swap(bytes_);
  }
  ReusedBuffer(const ReusedBuffer&) = delete;
  ReusedBuffer& operator=(const ReusedBuffer&) = delete;
  unsigned char* data() { return bytes_.empty() ? nullptr : bytes_.data(); }

 private:
  static const size_t kKeptBytes = 4 << 20;
  static std::vector<unsigned char>& Kept() {
    thread_local std::vector<unsigned char> kept;
    return kept;
  }
  std::vector<unsigned char>& bytes_;
};

// Loads path into dcm as DcmFileFormat::loadFile would (transfer syntax and
// preamble detected, values over the read limit left in the file when
// deferLarge), with one open and, for all but very large files, one read.
// Only a regular file is read, and a file whose first bytes cannot start
// a DICOM file is dropped before it is parsed to its end.  *fileBytes, when
// asked for, takes the file's size.
OFCondition LoadPath(const std::string& path, DcmFileFormat& dcm,
                     bool deferLarge = true, off_t* fileBytes = nullptr,
                     LoadStage* stage = nullptr) {
  LoadStage unused;
  LoadStage& reached = stage != nullptr ? *stage : unused;
  reached = LoadStage::kOpen;
  std::string why;
  struct stat st;
  const int fd = ovrel::OpenRegularFd(path.c_str(), &why, &st);
  if (fd < 0) return LoadFailure(path, why);
  if (fileBytes != nullptr) *fileBytes = st.st_size;
  // Of a file too large to take in whole, the head is read: enough for its
  // file meta information and the start of its data set.
  const size_t want = static_cast<size_t>(
      st.st_size <= kWholeFileLimit ? st.st_size : kLargeFileHead);
  ReusedBuffer buffer(want);
  unsigned char* bytes = buffer.data();
  size_t got = 0;
  while (got < want) {
    const ssize_t n = read(fd, bytes + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return LoadFailure(path, std::strerror(error));
    }
    if (n == 0) break;  // the file shrank since fstat
    got += static_cast<size_t>(n);
  }
  close(fd);

  if (!PlausibleDicomStart(bytes, got,
                           static_cast<unsigned long long>(st.st_size))) {
    reached = HasDicomPrefix(bytes, got) ? LoadStage::kNoDataSet
                                         : LoadStage::kNotDicom;
    return LoadFailure(path, "not a DICOM file");
  }
  if (HoldsDirectoryRecords(bytes, got, DataSetStart(bytes, got))) {
    reached = LoadStage::kDirectory;
    return LoadFailure(path, "a DICOMDIR (media storage directory), no image");
  }
  reached = LoadStage::kParse;
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (!TrueMetaGroupLength(bytes, got))
    return LoadFailure(path, "its file meta information runs past the first " +
                                 std::to_string(got) + " bytes");
  if (st.st_size > kWholeFileLimit) {
    GuardedFileStream stream(path);
    return ParseJudged(path, dcm, stream, size);
  }

  FileBytesStream stream(path, bytes, got, deferLarge);
  return ParseJudged(path, dcm, stream, size);
}

// The Media Storage SOP Class UID of the file meta information, or "".
std::string StorageClass(DcmFileFormat& dcm) {
  OFString value;
  DcmMetaInfo* meta = dcm.getMetaInfo();
  if (meta == nullptr ||
      meta->findAndGetOFString(DCM_MediaStorageSOPClassUID, value).bad())
    return std::string();
  return std::string(value.c_str());
}

std::string SeriesInstanceUID(DcmFileFormat& dcm) {
  OFString value;
  DcmDataset* dataset = dcm.getDataset();
  DcmElement* element = nullptr;
  // A UID has at most 64 characters (a longer one is read and cut by the
  // callers); a value of more than 1 KB, as a damaged file may claim, is
  // no UID and is not loaded (its value is read from the file only when
  // asked for).
  if (dataset == nullptr ||
      dataset->findAndGetElement(DCM_SeriesInstanceUID, element, OFFalse)
          .bad() ||
      element == nullptr || element->getLengthField() > 1024 ||
      element->getOFString(value, 0).bad()) {
    return std::string();
  }
  return std::string(value.c_str());
}

}  // namespace

bool LooksLikeDICOMFile(char* path) {
  if (path == nullptr) return false;
  FILE* file = ovrel::OpenRegularFile(path);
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

// Bytes of heap in use, to weigh what parsed files cost.  The C library
// sums it over every thread's arena.
size_t HeapInUse() { return mallinfo2().uordblks; }

// One listed file as the key pass loaded it.
struct LoadedFile {
  // Null when the file did not load.
  std::unique_ptr<Slice> dcm;
  // Its keys-only copy, when made by the thread that loaded it.
  std::unique_ptr<Slice> keys;
  off_t bytes = 0;
  // Of a file that did not load: how far the loader got, why it stopped
  // and the Series Instance UID of the data set as far as it was read.
  LoadStage stage = LoadStage::kLoaded;
  std::string why;
  std::string seriesUID;
  std::string sopClass;
};

// Loads the listed files for a caller that takes them strictly in their
// order: the caller's thread and one helper thread each claim the next
// file not yet claimed, at most kWindow files ahead of the one the caller
// takes, and each parses with its own toolkit objects and read buffer.
// The window bounds what is in flight: at most kWindow whole parses exist
// that the caller has not judged yet.  Until the helper is started, or if
// it cannot be, the caller's thread loads every file itself, in order.
class KeyPassLoader {
 public:
  static const size_t kWindow = 4;

  KeyPassLoader(const std::vector<std::string>& paths, bool keysOnly)
      : paths_(paths), keysOnly_(keysOnly) {}
  ~KeyPassLoader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
  }
  KeyPassLoader(const KeyPassLoader&) = delete;
  KeyPassLoader& operator=(const KeyPassLoader&) = delete;

  // Starts the helper thread; from then on a keys-only copy is made by the
  // thread that loads the file.  Without a thread the caller goes on alone.
  void StartHelper() {
    if (startTried_) return;
    startTried_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ + 1 >= paths_.size()) return;  // nothing to share
    keysOnLoader_ = keysOnly_;
    try {
      helper_ = std::thread(&KeyPassLoader::HelperLoop, this);
    } catch (const std::system_error&) {
    }
  }

  // The file at place i, which must be the next one not yet taken.
  LoadedFile Take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[i % kWindow];
    while (!slot.ready) {
      if (CanClaim()) {
        LoadClaimed(lock);  // a later file, while the helper loads this one
      } else {
        changed_.wait(lock);
      }
    }
    LoadedFile file = std::move(slot.file);
    slot.ready = false;
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return file;
  }

 private:
  struct Slot {
    bool ready = false;
    LoadedFile file;
  };

  bool CanClaim() const {
    return next_ < paths_.size() && next_ < taken_ + kWindow;
  }

  // Claims the next file, loads it with the lock released and leaves it in
  // its slot.
  void LoadClaimed(std::unique_lock<std::mutex>& lock) {
    const size_t i = next_++;
    const bool withKeys = keysOnLoader_;
    lock.unlock();
    LoadedFile file;
    file.dcm.reset(new Slice(paths_[i]));
    LoadStage stage = LoadStage::kLoaded;
    const OFCondition status =
        LoadPath(paths_[i], *file.dcm, true, &file.bytes, &stage);
    if (status.bad()) {
      file.stage = stage;
      file.why = status.text();
      try {
        file.seriesUID = SeriesInstanceUID(*file.dcm);
        file.sopClass = StorageClass(*file.dcm);
      } catch (const std::exception&) {
      }
      file.dcm.reset();
    } else if (withKeys) {
      try {
        file.keys.reset(KeysOf(*file.dcm));
      } catch (const std::exception& e) {
        file.stage = LoadStage::kParse;
        file.why = ToolkitFailure(e);
        file.dcm.reset();
      }
    }
    lock.lock();
    Slot& slot = slots_[i % kWindow];
    slot.file = std::move(file);
    slot.ready = true;
    changed_.notify_all();
  }

  void HelperLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!stop_ && next_ < paths_.size() && !CanClaim())
        changed_.wait(lock);
      if (stop_ || next_ >= paths_.size()) return;
      LoadClaimed(lock);
    }
  }

  const std::vector<std::string>& paths_;
  const bool keysOnly_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Slot slots_[kWindow];
  size_t next_ = 0;   // the next file to claim
  size_t taken_ = 0;  // the next file the caller takes
  bool keysOnLoader_ = false;
  bool stop_ = false;
  bool startTried_ = false;  // only the caller's thread reads and sets it
  std::thread helper_;
};

// How many accepted slices have their keys weighed on the caller's thread
// alone before the helper starts: with two threads allocating, a
// difference of the heap in use is no longer one slice's.  The slices of
// one series carry the same keys, so their mean holds for the rest.
const size_t kWeighedKeys = 8;

// The helper starts once a file of the series this large has loaded.  Two
// threads parsing at once contend for the toolkit's own locks (its data
// dictionary's and the mutex behind each of its global settings, taken
// several hundred times per file): measured on two free cores, parsing
// 2 KiB files took twice the CPU per file on two threads as on one, and
// was slower overall; 38 KiB files, whose reading and copying is work
// outside those locks, went 1.2 times as fast.  Below this size one
// thread loads every file.
const off_t kSharedFileBytes = 16 << 10;

void ReadSeries(FileList& list, OvrelArray<DcmFileFormat*>& series,
                char* folder, char* seriesUID, bool allSeries, bool quiet,
                SliceKeep mode, const ParseBudget& keep,
                std::vector<UnloadedFile>* unloaded = nullptr) {
  const bool keysOnly = mode == SliceKeep::kKeys;
  const Report& report = LibraryReport();
  if (!quiet && report)
    report(cli::Kind::kNote, "Reading DICOM dir...");
  else if (!quiet)
    std::fprintf(stderr, "\nReading DICOM dir...\n");

  // The filter keeps the whole UID text even when the caller's buffer can
  // take only the 64 characters a UID may have.
  std::string filter(seriesUID != nullptr ? seriesUID : "");

  const int total = list.count;
  std::vector<std::string> paths;
  for (int n = 1; n <= total; ++n) {
    char* name = (n == 1) ? list.GetFirst() : list.GetNext();
    if (name == nullptr) break;
    paths.push_back(JoinPath(folder, name));
  }

  QuietParser quietParser;
  // The toolkit's dictionary is built on first use; it is built here,
  // before a second thread can look a tag up.
  dcmDataDict.isDictionaryLoaded();
  // Declared after the parser guard: its helper thread is joined before
  // the toolkit's logger is restored.
  KeyPassLoader loader(paths, keysOnly);
  const bool weighKeys =
      keysOnly && (keep.bytes > 0 || keep.wholeSeriesBytes > 0);
  // Whether a file of the series was large enough for the helper.
  bool largeFiles = false;
  // Heap taken by the keys and by the whole parses of the slices so far,
  // to foresee that of the rest.
  size_t keysBytes = 0, keysCount = 0, parsedBytes = 0;
  // Whole parses are kept up to here; the larger ceiling replaces it once
  // the first slices show that every file's parse fits under it.
  size_t ceiling = keep.bytes;
  const bool mayWiden = weighKeys && keep.wholeSeriesBytes > keep.bytes;
  for (size_t i = 0; i < paths.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    if (!quiet && report)
      report(cli::Kind::kProgress, "Reading file " + std::to_string(n) +
                                       " out of " + std::to_string(total));
    else if (!quiet)
      std::fprintf(stderr, "\rReading file %d out of %d", n, total);

    // Until the helper starts the caller loads each file itself, so the
    // heap it grows by is the file's parse.
    const bool weighParse = mayWiden && keysCount < kWeighedKeys;
    const size_t heapBeforeLoad = weighParse ? HeapInUse() : 0;
    LoadedFile file = loader.Take(i);
    const size_t heapLoaded = weighParse ? HeapInUse() : 0;
    bool keysWeighed = false;
    if (file.dcm && keysOnly && !file.keys) {
      // Loaded while no helper ran: its keys are made and weighed here.
      const size_t heapBefore = weighKeys ? HeapInUse() : 0;
      try {
        file.keys.reset(KeysOf(*file.dcm));
        const size_t heap = weighKeys ? HeapInUse() : 0;
        keysBytes += heap > heapBefore ? heap - heapBefore : 0;
        keysWeighed = true;
      } catch (const std::exception& e) {
        file.stage = LoadStage::kParse;
        file.why = ToolkitFailure(e);
        file.seriesUID.clear();
        file.dcm.reset();
      }
    }
    if (!file.dcm) {
      if (unloaded != nullptr) {
        // The loader's own refusals begin with the file's name.
        const std::string& path = paths[i];
        if (file.why.compare(0, path.size() + 2, path + ": ") == 0)
          file.why.erase(0, path.size() + 2);
        unloaded->push_back(UnloadedFile{path, file.stage, file.why,
                                         file.seriesUID, file.sopClass});
      }
      continue;
    }

    if (series.GetSize() == 0 && filter.empty()) {
      filter = SeriesInstanceUID(*file.dcm);
      if (seriesUID != nullptr) {
        const size_t kept = filter.size() < 64 ? filter.size() : 64;
        std::memcpy(seriesUID, filter.data(), kept);
        seriesUID[kept] = '\0';
      }
    } else if (!allSeries) {
      if (SeriesInstanceUID(*file.dcm) != filter) continue;
    }
    if (file.bytes >= kSharedFileBytes) largeFiles = true;
    if (keysWeighed) {
      // Loaded while no helper ran: its keys were weighed above.
      const size_t heap = weighKeys ? HeapInUse() : 0;
      ++keysCount;
      if (weighParse) {
        parsedBytes +=
            heapLoaded > heapBeforeLoad ? heapLoaded - heapBeforeLoad : 0;
        if (keysCount == kWeighedKeys) {
          const size_t perSlice = (keysBytes + parsedBytes) / keysCount;
          const size_t toCome = perSlice * static_cast<size_t>(total - n);
          if (heap + toCome <= keep.wholeSeriesBytes)
            ceiling = keep.wholeSeriesBytes;
        }
      }
    }
    if (largeFiles && (!weighKeys || keysCount >= kWeighedKeys))
      loader.StartHelper();
    if (!keysOnly) {
      if (mode == SliceKeep::kVolume) KeepVolumeTags(file.dcm->getDataset());
      series.Add(file.dcm.release());
      continue;
    }
    if (weighKeys) {
      // The keys of the files still to come count too: a long series of
      // small files leaves less room for whole parses.  The heap counts
      // the files in flight as well.
      const size_t heap = HeapInUse();
      const size_t toCome = keysBytes / keysCount * (total - n);
      if (heap + toCome <= ceiling)
        file.keys->record.parsed = std::move(file.dcm);
    }
    series.Add(file.keys.release());
  }

  // The report channel ends the progress line with its next message.
  if (!quiet && !report) std::fprintf(stderr, "\n");
}

}  // namespace

void ReadDcmDir(FileList& list, OvrelArray<DcmFileFormat*>& series,
                char* folder, char* seriesUID, bool allSeries, bool quiet) {
  ReadSeries(list, series, folder, seriesUID, allSeries, quiet,
             SliceKeep::kWhole, ParseBudget());
}

void ReadDcmDirKeys(FileList& list, OvrelArray<DcmFileFormat*>& series,
                    char* folder, char* seriesUID, bool allSeries, bool quiet,
                    ParseBudget keep) {
  ReadSeries(list, series, folder, seriesUID, allSeries, quiet,
             SliceKeep::kKeys, keep);
}

void ReadDcmDirAll(FileList& list, char* folder, SliceKeep keep, bool quiet,
                   ParseBudget budget, OvrelArray<DcmFileFormat*>& loaded,
                   std::vector<UnloadedFile>& unloaded) {
  unloaded.clear();
  ReadSeries(list, loaded, folder, nullptr, true, quiet, keep, budget,
             &unloaded);
}

bool LoadOrderingKeys(OvrelArray<DcmFileFormat*>& slices, std::string& reason) {
  QuietParser quietParser;
  for (int k = 0; k < slices.GetSize(); ++k) {
    SliceRecord* slice = SliceRecordOf(slices[k]);
    if (slice == nullptr || !slice->keysOnly || slice->orderingKeys) continue;
    DcmFileFormat reread;
    DcmFileFormat* from = slice->parsed.get();
    if (from == nullptr) {
      const OFCondition status = LoadPath(slice->path, reread);
      if (status.bad()) {
        // The loader's own refusals name the file already.
        const std::string why = status.text();
        reason = why.compare(0, slice->path.size() + 2, slice->path + ": ") == 0
                     ? why
                     : slice->path + ": " + why;
        reason += " (read again for the keys that order its slices)";
        return false;
      }
      from = &reread;
    }
    DcmDataset* source = from->getDataset();
    DcmDataset* keys = slices[k]->getDataset();
    for (const DcmTagKey& tag : kOrderingTags) {
      DcmElement* element = nullptr;
      if (source->findAndGetElement(tag, element, OFFalse).good() &&
          element != nullptr)
        keys->insert(static_cast<DcmElement*>(element->clone()), OFTrue);
    }
    slice->orderingKeys = true;
  }
  return true;
}

DcmFileFormat* TakeParsed(DcmFileFormat* slice) {
  SliceRecord* record = SliceRecordOf(slice);
  return record != nullptr ? record->parsed.release() : nullptr;
}

bool GetPixelFacts(DcmFileFormat* dcm, PixelFacts& facts) {
  if (dcm == nullptr) return false;
  const SliceRecord* record = SliceRecordOf(dcm);
  if (record != nullptr && (record->keysOnly || record->frame >= 0)) {
    facts = record->pixels;
    return true;
  }
  if (dcm->getDataset() == nullptr) return false;
  facts = FactsOf(dcm->getDataset());
  return true;
}

OFCondition LoadSource(DcmFileFormat* slice, DcmFileFormat& dcm) {
  const char* path = SourcePath(slice);
  if (path == nullptr || *path == '\0') return EC_InvalidFilename;
  // The slice is about to be written: its pixel data are taken from the
  // bytes already read rather than from a second open of the file.
  return LoadPath(path, dcm, false);
}

void ReadDcmDir(FileList& list, OvrelArray<DcmFileFormat*>& series,
                char* folder, char* seriesUID, bool allSeries) {
  ReadDcmDir(list, series, folder, seriesUID, allSeries, false);
}

const char* SourcePath(DcmFileFormat* dcm) {
  const SliceRecord* record = SliceRecordOf(dcm);
  return record != nullptr ? record->path.c_str() : "";
}

SliceRecord* SliceRecordOf(DcmFileFormat* dcm) {
  Slice* slice = dynamic_cast<Slice*>(dcm);
  return slice != nullptr ? &slice->record : nullptr;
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
