// Pixel format test, UID generation and writing new DICOM instances.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcostrma.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcwcache.h"
#include "dicom/dcmlib.h"
#include "dicom/emit.h"

namespace dcmlib {

namespace {

const size_t kMaxUIDLength = 64;
// The longest --uid-root: 23 random digits (76 bits) follow it.
const size_t kMaxUIDRootLength = 40;

// Digits and dots, no empty component, no component with a leading zero.
bool IsValidUID(const std::string& uid) {
  if (uid.empty() || uid.size() > kMaxUIDLength) return false;
  size_t start = 0;
  for (;;) {
    size_t end = uid.find('.', start);
    if (end == std::string::npos) end = uid.size();
    if (end == start) return false;
    if (uid[start] == '0' && end - start > 1) return false;
    for (size_t k = start; k < end; ++k) {
      if (uid[k] < '0' || uid[k] > '9') return false;
    }
    if (end == uid.size()) return true;
    start = end + 1;
  }
}

// The decimal digits of 128 random bits; `uuid`: laid out as a version 4
// UUID.  Unique within and across runs with overwhelming probability, and
// made of nothing of this machine, process or time.
std::string RandomDecimal(const std::string& seed, bool uuid) {
  uint32_t word[4];
  try {
    std::random_device device;
    for (uint32_t& w : word) w = device();
  } catch (...) {
    // No entropy source: a generator seeded from the clock, the process
    // and the seed, whose output shows none of them.
    std::seed_seq mix{
        static_cast<uint32_t>(std::chrono::high_resolution_clock::now()
                                  .time_since_epoch()
                                  .count()),
        static_cast<uint32_t>(getpid()),
        static_cast<uint32_t>(std::hash<std::string>()(seed))};
    std::mt19937 engine(mix);
    for (uint32_t& w : word) w = engine();
  }
  if (uuid) {
    word[1] = (word[1] & 0xFFFF0FFFu) | 0x00004000u;  // version 4
    word[2] = (word[2] & 0x3FFFFFFFu) | 0x80000000u;  // RFC 4122 variant
  }

  // Decimal digits of the 128-bit number word[0..3] (most significant first).
  std::string digits;
  for (;;) {
    bool zero = true;
    uint64_t rest = 0;
    for (uint32_t& w : word) {
      const uint64_t part = (rest << 32) | w;
      w = static_cast<uint32_t>(part / 10);
      rest = part % 10;
      if (w != 0) zero = false;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rest));
    if (zero) break;
  }
  return digits;
}

// A version 4 UUID as a UID under the "2.25" root (at most 44 characters).
std::string UUIDDerivedUID(const std::string& seed) {
  return "2.25." + RandomDecimal(seed, true);
}

// The root given with --uid-root; empty: UUID-derived UIDs.
std::string& UIDRoot() {
  static std::string root;
  return root;
}

// The bytes of a file as the toolkit encodes them, gathered in memory so
// that the file is written with one write() instead of many small ones.
// The memory is kept from one file to the next (a fresh buffer for every
// file costs a page fault for every page of it), unless it grew past
// kKeptBytes.  The toolkit hands over a file in more than a thousand
// pieces (tag, length and value of each element apart), so a piece is
// copied to its place with no more than a bounds check.
class MemoryConsumer : public DcmConsumer {
 public:
  MemoryConsumer() : bytes_(Kept()) {}
  ~MemoryConsumer() override {
    if (bytes_.size() > kKeptBytes) std::string().swap(bytes_);
  }
  OFBool good() const override { return OFTrue; }
  OFCondition status() const override { return EC_Normal; }
  OFBool isFlushed() const override { return OFTrue; }
  // What the toolkit's file consumer reports: the room it may fill at once.
  offile_off_t avail() const override { return 10485760; }
  offile_off_t write(const void* buf, offile_off_t buflen) override {
    if (buflen <= 0) return buflen;
    const size_t n = static_cast<size_t>(buflen);
    if (bytes_.size() - used_ < n)
      bytes_.resize(std::max(2 * bytes_.size(), used_ + n));
    std::memcpy(&bytes_[used_], buf, n);
    used_ += n;
    return buflen;
  }
  void flush() override {}
  const char* data() const { return bytes_.data(); }
  size_t size() const { return used_; }

 private:
  static const size_t kKeptBytes = 4 << 20;
  static std::string& Kept() {
    thread_local std::string kept;
    return kept;
  }
  // Holds the bytes written in its first used_ characters.
  std::string& bytes_;
  size_t used_ = 0;
};

class MemoryOutputStream : public DcmOutputStream {
 public:
  MemoryOutputStream() : DcmOutputStream(&consumer_) {}
  ~MemoryOutputStream() override { flush(); }
  // Everything written so far, compression filters flushed, into bytes.
  void TakeBytes(std::string& bytes) {
    flush();
    for (int k = 0; k < 64 && !isFlushed(); ++k) flush();
    bytes.assign(consumer_.data(), consumer_.size());
  }

 private:
  MemoryConsumer consumer_;
};

}  // namespace

bool Is16bpp(DcmDataset* dataset) {
  if (dataset == nullptr) return false;
  Uint16 bitsAllocated = 0;
  Uint16 samplesPerPixel = 0;
  if (!dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated).good()) {
    bitsAllocated = 0;
  }
  if (!dataset->findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel).good()) {
    samplesPerPixel = 0;
  }
  return bitsAllocated == 16 && samplesPerPixel == 1;
}

std::string ComposeUID(const std::string& toolkitUID, int counter) {
  if (IsValidUID(toolkitUID)) {
    const std::string digits = std::to_string(counter);
    // Digits appended to a last component "0" would give it a leading
    // zero; such a UID gets the counter as a component of its own.
    const size_t lastDot = toolkitUID.rfind('.');
    const bool lastIsZero =
        toolkitUID.compare(lastDot == std::string::npos ? 0 : lastDot + 1,
                           std::string::npos, "0") == 0;
    const std::string candidate = toolkitUID + (lastIsZero ? "." : "") + digits;
    if (counter > 0 && IsValidUID(candidate)) return candidate;
  }
  // No room for the counter within 64 characters: cutting the toolkit's
  // digits could repeat a UID, so a UUID-derived UID takes its place.
  return UUIDDerivedUID(toolkitUID);
}

bool CheckUIDRoot(const std::string& root, std::string& reason) {
  if (!IsValidUID(root)) {
    reason =
        "a UID root is numbers joined by dots, none empty and none with a "
        "leading zero";
    return false;
  }
  if (root.size() > kMaxUIDRootLength) {
    reason = "a UID root has at most " + std::to_string(kMaxUIDRootLength) +
             " characters, so that " +
             std::to_string(kMaxUIDLength - kMaxUIDRootLength - 1) +
             " random digits follow it within the 64 of a UID";
    return false;
  }
  if (root == "2.25" || root.compare(0, 5, "2.25.") == 0) {
    reason =
        "2.25 is the root of UIDs derived from a UUID, which are made "
        "without --uid-root";
    return false;
  }
  return true;
}

void SetUIDRoot(const std::string& root) { UIDRoot() = root; }

void GenerateUID(char* uid) {
  const std::string& root = UIDRoot();
  std::string made;
  if (root.empty()) {
    made = UUIDDerivedUID(root);
  } else {
    // The root, then as many of 128 random bits' digits as fit.
    const std::string digits = RandomDecimal(root, false);
    made = root + "." +
           digits.substr(
               0, std::min(digits.size(), kMaxUIDLength - root.size() - 1));
  }
  std::memcpy(uid, made.c_str(), made.size() + 1);
}

bool SaveNewDcmFile(char* outDir, DcmFileFormat* dcm, char* seriesUID,
                    int index, bool secondaryCapture) {
  return SaveNewDcmFile(outDir, dcm, seriesUID, index, secondaryCapture,
                        nullptr, nullptr);
}

bool SaveNewDcmFile(char* outDir, DcmFileFormat* dcm, char* seriesUID,
                    int index, bool secondaryCapture, std::string* fileName,
                    std::string* reason) {
  if (fileName != nullptr) fileName->clear();
  if (reason != nullptr) reason->clear();
  char uid[256];
  GenerateUID(uid);
  OutputFile file;
  std::string why;
  const bool ok =
      EncodeNewDcmFile(outDir, dcm, seriesUID, index, secondaryCapture, uid,
                       file.path, file.bytes, why) &&
      EmitFile(file, why);
  if (fileName != nullptr) *fileName = file.path;
  if (!ok && reason != nullptr) *reason = why;
  return ok;
}

bool EncodeNewDcmFile(char* outDir, DcmFileFormat* dcm, char* seriesUID,
                      int index, bool secondaryCapture, const char* uid,
                      std::string& path, std::string& bytes,
                      std::string& reason) {
  path.clear();
  bytes.clear();
  DcmDataset* dataset = dcm != nullptr ? dcm->getDataset() : nullptr;
  if (dataset == nullptr) {
    reason = "no DICOM data set to write";
    return false;
  }

  if (secondaryCapture) DcmCodec::convertToSecondaryCapture(dataset);
  dataset->putAndInsertString(DCM_SeriesInstanceUID,
                              seriesUID != nullptr ? seriesUID : "", OFTrue);

  const OFCondition put =
      dataset->putAndInsertString(DCM_SOPInstanceUID, uid, OFTrue);
  if (!put.good()) {
    reason = std::string("cannot set the SOP Instance UID: ") + put.text();
    return false;
  }

  // The meta information names the instance that follows it.
  DcmMetaInfo* meta = dcm->getMetaInfo();
  if (meta != nullptr) {
    OFString sopClass;
    dataset->findAndGetOFString(DCM_SOPClassUID, sopClass);
    meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID, uid, OFTrue);
    meta->putAndInsertString(DCM_MediaStorageSOPClassUID, sopClass.c_str(),
                             OFTrue);
  }

  char number[16];
  std::snprintf(number, sizeof number, "%03d", index);
  path = outDir != nullptr ? outDir : "";
  path += '/';
  path += number;
  path += '_';
  path += uid;
  path += ".dcm";

  // The file is encoded in memory first, exactly as saveFile would write
  // it, so that an encoding failure leaves no file behind and the file is
  // written with one call.
  std::string failure;
  MemoryOutputStream stream;
  {
    DcmWriteCache cache;
    dcm->transferInit();
    const OFCondition status =
        dcm->write(stream, EXS_Unknown, EET_ExplicitLength, &cache,
                   EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_fileformat);
    dcm->transferEnd();
    if (!status.good()) failure = status.text();
  }
  if (!failure.empty()) {
    reason = "cannot write " + path + ": " + failure;
    return false;
  }
  stream.TakeBytes(bytes);
  return true;
}

}  // namespace dcmlib
