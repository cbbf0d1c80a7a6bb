#include "slicegraft/savedcm.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dicom/dcmcodec.h"
#include "dicom/dcmlib.h"
#include "dicom/rescale.h"
#include "ovrel/ovrelvolume.h"
#include "slicegraft/settings.h"

namespace {

// The Pixel Data element of a data set, or null.
DcmElement* PixelElement(DcmDataset* ds) {
  DcmElement* elem = nullptr;
  if (ds->findAndGetElement(DCM_PixelData, elem).good()) return elem;
  return nullptr;
}

// What PixelModule reads, in the order of its values.
const DcmTagKey kPixelModuleTags[] = {DCM_Rows,
                                      DCM_Columns,
                                      DCM_BitsAllocated,
                                      DCM_SamplesPerPixel,
                                      DCM_PixelRepresentation,
                                      DCM_BitsStored,
                                      DCM_HighBit};

// The image pixel values the checks and the mapping read, taken in one
// walk over the data set's elements up to group 0028 (they are kept in tag
// order): a search per value would walk them from the start each time.
// As findAndGetUint16 gives them: 0 when absent or not readable as US.
class PixelModule {
 public:
  explicit PixelModule(DcmDataset* ds) {
    for (DcmObject* object = ds->nextInContainer(nullptr); object != nullptr;
         object = ds->nextInContainer(object)) {
      const DcmTagKey tag = object->getTag();
      if (tag.getGroup() > 0x0028) break;
      if (tag == DCM_SmallestImagePixelValue) hasSmallest_ = true;
      if (tag == DCM_LargestImagePixelValue) hasLargest_ = true;
      for (int k = 0; k < kCount; ++k) {
        if (tag != kPixelModuleTags[k]) continue;
        found_[k] =
            static_cast<DcmElement*>(object)->getUint16(value_[k]).good();
        if (!found_[k]) value_[k] = 0;
      }
    }
  }
  Uint16 rows() const { return value_[0]; }
  Uint16 columns() const { return value_[1]; }
  Uint16 bitsAllocated() const { return value_[2]; }
  Uint16 samplesPerPixel() const { return value_[3]; }
  bool isSigned() const { return value_[4] == 1; }
  Uint16 bitsStored() const { return value_[5]; }
  bool hasHighBit() const { return found_[6]; }
  Uint16 highBit() const { return value_[6]; }
  // Whether Smallest and Largest Image Pixel Value are there.
  bool hasSmallest() const { return hasSmallest_; }
  bool hasLargest() const { return hasLargest_; }
  // One sample of 8 or 16 bits: the pixels written here.
  bool isGrey() const {
    return (bitsAllocated() == 16 || bitsAllocated() == 8) &&
           samplesPerPixel() == 1;
  }

 private:
  static const int kCount = 7;
  static_assert(sizeof kPixelModuleTags / sizeof kPixelModuleTags[0] == kCount,
                "one tag per value");
  Uint16 value_[kCount] = {0, 0, 0, 0, 0, 0, 0};
  bool found_[kCount] = {false, false, false, false, false, false, false};
  bool hasSmallest_ = false, hasLargest_ = false;
};

// Bits Stored and High Bit as the pixels are written: the stored bits end
// at the pixel's top bit (High Bit = Bits Stored - 1), absent values meaning
// all the allocated bits (16 or 8).  False, with the problem, for any other
// layout.
Uint16 AllocatedBits(const PixelModule& pixels) {
  return pixels.bitsAllocated() == 8 ? 8 : 16;
}

bool ReadStoredBits(const PixelModule& pixels, Uint16& stored,
                    std::string* problem) {
  const Uint16 allocated = AllocatedBits(pixels);
  stored = pixels.bitsStored();
  Uint16 high = pixels.hasHighBit() ? pixels.highBit() : stored - 1;
  if (stored < 1 || stored > allocated || high + 1 != stored) {
    if (problem) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "Bits Stored %u with High Bit %u: only pixels whose "
                    "stored bits end at High Bit = Bits Stored - 1 (at most "
                    "%u) are written",
                    stored, high, allocated);
      *problem = text;
    }
    return false;
  }
  return true;
}

void StoredRange(const PixelModule& pixels, int& lo, int& hi) {
  Uint16 stored = AllocatedBits(pixels);
  if (!ReadStoredBits(pixels, stored, nullptr)) stored = AllocatedBits(pixels);
  if (pixels.isSigned()) {
    lo = -(1 << (stored - 1));
    hi = (1 << (stored - 1)) - 1;
  } else {
    lo = 0;
    hi = (1 << stored) - 1;
  }
}

}  // namespace

namespace {

// Smallest and Largest Image Pixel Value, those of them the data set has
// (as the flags say), replaced by the values given.
void ReplacePixelRange(DcmDataset* ds, bool isSigned, int smallest, int largest,
                       bool hasSmallest, bool hasLargest) {
  const struct {
    DcmTagKey tag;
    int value;
    bool present;
  } values[] = {{DCM_SmallestImagePixelValue, smallest, hasSmallest},
                {DCM_LargestImagePixelValue, largest, hasLargest}};
  for (const auto& [tag, value, present] : values) {
    if (!present) continue;
    ds->findAndDeleteElement(tag);
    DcmElement* e;
    if (isSigned) {
      e = new DcmSignedShort(DcmTag(tag, EVR_SS));
      e->putSint16(static_cast<Sint16>(value));
    } else {
      e = new DcmUnsignedShort(DcmTag(tag, EVR_US));
      e->putUint16(static_cast<Uint16>(value));
    }
    if (ds->insert(e, OFTrue).bad()) delete e;
  }
}

}  // namespace

// Smallest and Largest Image Pixel Value describe the pixels; when the
// reference has them they are made to describe the written ones (left as
// they were they would be false).  The VR follows Pixel Representation.
void SetPixelRange(DcmDataset* ds, bool isSigned, int smallest, int largest) {
  ReplacePixelRange(ds, isSigned, smallest, largest,
                    ds->tagExists(DCM_SmallestImagePixelValue),
                    ds->tagExists(DCM_LargestImagePixelValue));
}

namespace {

// A decimal string of at most 16 characters, as DS allows.
std::string DecimalString(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// Value 1 DERIVED and value 2 SECONDARY; any further values are kept.
OFCondition SetDerivedImageType(DcmDataset* ds) {
  OFString current;
  std::string rest;
  if (ds->findAndGetOFStringArray(DCM_ImageType, current).good()) {
    const std::string all = current.c_str();
    size_t second = all.find('\\');
    size_t third =
        second == std::string::npos ? second : all.find('\\', second + 1);
    if (third != std::string::npos) rest = all.substr(third);
  }
  return ds->putAndInsertString(DCM_ImageType,
                                ("DERIVED\\SECONDARY" + rest).c_str(), OFTrue);
}

// A Source Image Sequence of one item that refers to the slice itself.
OFCondition SetSourceImage(DcmDataset* ds) {
  OFString sopClass, sopInstance;
  ds->findAndGetOFString(DCM_SOPClassUID, sopClass);
  ds->findAndGetOFString(DCM_SOPInstanceUID, sopInstance);
  if (sopClass.empty() || sopInstance.empty())
    return makeOFCondition(OFM_dcmdata, 0xF20, OF_error,
                           "the reference slice has no SOP Class or SOP "
                           "Instance UID to refer to");
  ds->findAndDeleteElement(DCM_SourceImageSequence);
  DcmItem* item = nullptr;
  OFCondition status =
      ds->findOrCreateSequenceItem(DCM_SourceImageSequence, item, 0);
  if (status.good())
    status =
        item->putAndInsertString(DCM_ReferencedSOPClassUID, sopClass.c_str());
  if (status.good())
    status = item->putAndInsertString(DCM_ReferencedSOPInstanceUID,
                                      sopInstance.c_str());
  return status;
}

}  // namespace

void StoredRange(DcmDataset* ds, int& lo, int& hi) {
  StoredRange(PixelModule(ds), lo, hi);
}

FrameRange MeasureFrame(const Volume& volume) {
  FrameRange range;
  const size_t n = static_cast<size_t>(volume.nx) * volume.ny * volume.nz;
  for (size_t i = 0; i < n; ++i) {
    const double v = volume.data[i];
    if (std::isnan(v)) {
      range.notANumber = true;
    } else if (!range.any) {
      range.lo = range.hi = v;
      range.any = true;
    } else {
      range.lo = std::min(range.lo, v);
      range.hi = std::max(range.hi, v);
    }
  }
  return range;
}

void WrittenWindow(DcmDataset* ds, const FrameRange& range, double slope,
                   double intercept, int lowest, int highest, double& center,
                   double& width) {
  // Rounding and clamping keep the order, so the ends of the voxel range
  // give the ends of the written pixels.
  const double lo = lowest, hi = highest;
  const auto stored = [&](double v) {
    const double p = std::floor(v * slope + intercept + 0.5);
    return std::isnan(p) ? 0.0 : std::min(hi, std::max(lo, p));
  };
  double a = range.any ? stored(range.lo) : 0.0;
  double b = range.any ? stored(range.hi) : 0.0;
  if (a > b) std::swap(a, b);
  if (range.notANumber) {
    a = std::min(a, 0.0);
    b = std::max(b, 0.0);
  }
  // The window applies to the values after the slice's own rescale (none
  // when it cannot be read: the pixels were then written as they are).
  dcmlib::Rescale rescale;
  std::string problem;
  dcmlib::ReadRescale(ds, rescale, problem);
  center = ((a + b) / 2) * rescale.slope + rescale.intercept;
  width = std::max(1.0, (b - a + 1) * std::fabs(rescale.slope));
}

bool MarkDerived(DcmFileFormat* dcm, const std::string& description,
                 const FrameRange& range, double slope, double intercept,
                 std::string& reason) {
  DcmDataset* ds = dcm->getDataset();
  int lowest = 0, highest = 0;
  StoredRange(ds, lowest, highest);
  double center = 0, width = 1;
  WrittenWindow(ds, range, slope, intercept, lowest, highest, center, width);

  OFCondition status = SetSourceImage(ds);
  if (status.good()) status = SetDerivedImageType(ds);
  if (status.good())
    status = ds->putAndInsertString(DCM_DerivationDescription,
                                    description.c_str(), OFTrue);
  if (status.good())
    status = ds->putAndInsertString(DCM_WindowCenter,
                                    DecimalString(center).c_str(), OFTrue);
  if (status.good())
    status = ds->putAndInsertString(DCM_WindowWidth,
                                    DecimalString(width).c_str(), OFTrue);
  // An explanation per former window would no longer match the one window.
  ds->findAndDeleteElement(DCM_WindowCenterWidthExplanation);
  if (status.bad()) {
    reason = std::string("cannot mark the slice as derived: ") + status.text();
    return false;
  }
  return true;
}

std::string DerivedSeriesDescription(const std::string& reference, bool utf8) {
  static const char kSuffix[] = " (slicegraft)";
  const size_t kLongString = 64;
  std::string given = reference;
  while (!given.empty() && given.back() == ' ') given.pop_back();
  if (given.empty()) return "(slicegraft)";
  const size_t room = kLongString - (sizeof kSuffix - 1);
  if (given.size() > room) {
    size_t cut = room;
    // A character of several bytes is cut before its first byte.
    while (utf8 && cut > 0 &&
           (static_cast<unsigned char>(given[cut]) & 0xC0) == 0x80)
      --cut;
    given.resize(cut);
    while (!given.empty() && given.back() == ' ') given.pop_back();
  }
  return given + kSuffix;
}

bool CheckSliceFits(DcmFileFormat* dcm, int nx, int ny, std::string& problem) {
  char text[512];
  DcmDataset* ds = dcm ? dcm->getDataset() : nullptr;
  if (!ds) {
    problem = "the file holds no data set";
    return false;
  }
  const PixelModule pixels(ds);
  const Uint16 rows = pixels.rows(), cols = pixels.columns(),
               bits = pixels.bitsAllocated(),
               samples = pixels.samplesPerPixel();
  if (!pixels.isGrey()) {
    std::snprintf(text, sizeof text,
                  "expected 8 or 16 bits allocated and 1 sample per pixel, "
                  "found %u and %u",
                  bits, samples);
    problem = text;
    return false;
  }
  if (cols != nx || rows != ny) {
    std::snprintf(text, sizeof text,
                  "the volume's planes are %d x %d voxels, the image is %u x "
                  "%u (columns x rows)",
                  nx, ny, cols, rows);
    problem = text;
    return false;
  }
  dcmlib::PixelFacts facts;
  dcmlib::GetPixelFacts(dcm, facts);
  const DcmXfer xfer(facts.xfer);
  if (xfer.isEncapsulated() && !dcmlib::CanReadPixels(facts.xfer, problem))
    return false;
  if (!facts.present) {
    problem = "the file has no Pixel Data";
    return false;
  }
  Uint16 stored = 16;
  if (!ReadStoredBits(pixels, stored, &problem)) return false;
  // Compressed frames have no word layout or length to check: the decoded
  // pixels are checked when the plane is put into them.
  if (xfer.isEncapsulated()) return true;
  if (!dcmlib::KnownSyntax(dcm, problem)) return false;
  // 16-bit words kept as OB, and bytes kept as OW, are only the same bytes
  // in little endian.
  const bool bigEndian = xfer.getByteOrder() == EBO_BigEndian;
  const bool words = bits == 16;
  const bool ow = facts.vr == EVR_OW || facts.vr == EVR_ox;
  if (words ? !(ow || (facts.vr == EVR_OB && !bigEndian))
            : !(facts.vr == EVR_OB || (ow && !bigEndian))) {
    std::snprintf(text, sizeof text, "expected Pixel Data of %s, found VR %s",
                  words ? "16-bit words" : "bytes",
                  DcmVR(facts.vr).getVRName());
    problem = text;
    return false;
  }
  const unsigned long need = (words ? 2ul : 1ul) * rows * cols;
  if (facts.length < need) {
    std::snprintf(
        text, sizeof text,
        "expected at least %lu bytes of Pixel Data (%u x %u %s), found %lu",
        need, cols, rows, words ? "words" : "bytes",
        static_cast<unsigned long>(facts.length));
    problem = text;
    return false;
  }
  return true;
}

void MapPixels(const double* src, int n, double slope, double intercept,
               bool isSigned, Uint16* out, PixelTally& counts, int& smallest,
               int& largest) {
  MapPixels(src, n, slope, intercept, isSigned ? -32768 : 0,
            isSigned ? 32767 : 65535, out, counts, smallest, largest);
}

namespace {

// The exact mapping of n voxels, one at a time.
void MapPixelsOneByOne(const double* src, int n, double slope, double intercept,
                       int lo, int hi, Uint16* out, PixelTally& counts,
                       int& smallest, int& largest) {
  // floor(t) without a call per voxel: inside [lo, hi + 1) truncation
  // toward zero, one lower when that rounded a negative t up, is floor(t);
  // every t outside, infinities too, fails the test and is clamped, and
  // NaN fails every comparison.
  const double dlo = lo, dend = hi + 1.0;
  for (int x = 0; x < n; ++x) {
    // Nearest integer, halves upward, also below zero: truncating
    // v + 0.5 toward zero would give -767 for -768.
    const double t = src[x] * slope + intercept + 0.5;
    int pixel;
    if (t >= dlo && t < dend) {
      pixel = static_cast<int>(t);
      pixel -= t < pixel;
    } else if (t < dlo) {
      pixel = lo;
      ++counts.clamped;
    } else if (t >= dend) {
      pixel = hi;
      ++counts.clamped;
    } else {
      pixel = 0;
      ++counts.notANumber;
    }
    if (pixel < smallest) smallest = pixel;
    if (pixel > largest) largest = pixel;
    out[x] = static_cast<Uint16>(pixel);
  }
}

// Voxels mapped a block at a time by loops without branches, which the
// compiler turns into vector instructions (the file is compiled without
// trapping math, so that the selections below need no branch).
const int kMapBlock = 64;

}  // namespace

void MapPixels(const double* src, int n, double slope, double intercept, int lo,
               int hi, Uint16* out, PixelTally& counts, int& smallest,
               int& largest) {
  // t as in MapPixelsOneByOne, held within [lo - 1, hi + 1] (NaN taken to
  // hi + 1), so that every truncation is of a value an int holds; its
  // floor then falls outside [lo, hi] exactly when t is out of range or
  // NaN, and such a block is mapped again one voxel at a time.
  const double below = lo - 1.0, above = hi + 1.0;
  int x = 0;
  for (; x + kMapBlock <= n; x += kMapBlock) {
    double floored[kMapBlock];
    for (int k = 0; k < kMapBlock; ++k) {
      const double t = src[x + k] * slope + intercept + 0.5;
      const double upper = t < above ? t : above;
      const double held = upper > below ? upper : below;
      const double back = static_cast<double>(static_cast<int>(held));
      floored[k] = back - (held < back ? 1.0 : 0.0);
    }
    int blockLow = hi + 1, blockHigh = lo - 1;
    for (int k = 0; k < kMapBlock; ++k) {
      const int pixel = static_cast<int>(floored[k]);
      blockLow = pixel < blockLow ? pixel : blockLow;
      blockHigh = pixel > blockHigh ? pixel : blockHigh;
      out[x + k] = static_cast<Uint16>(pixel);
    }
    if (blockLow < lo || blockHigh > hi) {
      MapPixelsOneByOne(src + x, kMapBlock, slope, intercept, lo, hi, out + x,
                        counts, smallest, largest);
      continue;
    }
    if (blockLow < smallest) smallest = blockLow;
    if (blockHigh > largest) largest = blockHigh;
  }
  MapPixelsOneByOne(src + x, n - x, slope, intercept, lo, hi, out + x, counts,
                    smallest, largest);
}

bool SaveDCM(char* outDir, DcmFileFormat* dcm, char* seriesUID, Volume& volume,
             int plane, double slope, double intercept, PixelTally* tally,
             std::string* fileName, std::string* reason) {
  if (fileName) fileName->clear();
  if (!ComposeDCM(dcm, seriesUID, volume, plane, slope, intercept, tally,
                  reason))
    return false;
  return dcmlib::SaveNewDcmFile(outDir, dcm, seriesUID, plane, false, fileName,
                                reason);
}

bool ComposeDCM(DcmFileFormat* dcm, char* seriesUID, Volume& volume, int plane,
                double slope, double intercept, PixelTally* tally,
                std::string* reason) {
  const auto refuse = [reason](const char* why) {
    if (reason) *reason = why;
    return false;
  };
  DcmDataset* ds = dcm->getDataset();
  const PixelModule module(ds);
  const Uint16 cols = module.columns();
  if (!module.isGrey()) return refuse("Unsupported pixel format");

  if (plane >= 0 && plane < volume.nz) {
    // Compressed frames are no plane to write into: they are decoded first
    // (dcmlib::DecodePixels).
    if (DcmXfer(ds->getOriginalXfer()).isEncapsulated())
      return refuse(
          "Unsupported pixel format: the reference slice's pixels are still "
          "compressed");
    const bool bytes = module.bitsAllocated() == 8;
    void* out = nullptr;
    DcmElement* pixels = PixelElement(ds);
    // getUint16Array (getUint8Array for bytes kept as OB) hands out the
    // element's own value, loading it from the reference file on first
    // use; words are in the machine's byte order and the toolkit converts
    // them to the file's transfer syntax on save.  Bytes kept as OW are
    // the words' bytes in file order (little endian, CheckSliceFits).
    OFCondition got = EC_IllegalCall;
    if (pixels != nullptr && pixels->getTag().getEVR() == EVR_OB) {
      Uint8* array = nullptr;
      got = pixels->getUint8Array(array);
      out = array;
    } else if (pixels != nullptr) {
      Uint16* array = nullptr;
      got = pixels->getUint16Array(array);
      out = array;
    }
    if (got.bad() || !out ||
        pixels->getLength() <
            (bytes ? 1ul : 2ul) * cols * (volume.ny > 0 ? volume.ny : 0) ||
        volume.nx > cols)
      return refuse(
          "Unsupported pixel format: the reference slice's Pixel Data cannot "
          "take the volume plane");
    const bool isSigned = module.isSigned();
    // Values beyond Bits Stored are clamped like those beyond the word, so
    // no pixel holds more bits than the header says it stores.
    int lo = 0, hi = 0;
    StoredRange(module, lo, hi);
    PixelTally counts;
    int smallest = 65535, largest = -32768;
    const double* src =
        volume.data + static_cast<size_t>(plane) * volume.nx * volume.ny;
    // Bytes are mapped a row at a time into words, then narrowed: the
    // stored range fits a byte, so nothing is lost.
    std::vector<Uint16> row(bytes ? static_cast<size_t>(volume.nx) : 0);
    for (int y = 0; y < volume.ny; ++y, src += volume.nx) {
      const size_t at = static_cast<size_t>(y) * cols;
      if (!bytes) {
        MapPixels(src, volume.nx, slope, intercept, lo, hi,
                  static_cast<Uint16*>(out) + at, counts, smallest, largest);
        continue;
      }
      MapPixels(src, volume.nx, slope, intercept, lo, hi, row.data(), counts,
                smallest, largest);
      Uint8* line = static_cast<Uint8*>(out) + at;
      for (int x = 0; x < volume.nx; ++x)
        line[x] = static_cast<Uint8>(row[static_cast<size_t>(x)]);
    }
    if (volume.nx > 0 && volume.ny > 0)
      ReplacePixelRange(ds, isSigned, smallest, largest, module.hasSmallest(),
                        module.hasLargest());
    if (tally) {
      tally->clamped += counts.clamped;
      tally->notANumber += counts.notANumber;
    }
  }

  ds->putAndInsertString(DcmTag(DcmTagKey(DCM_SeriesInstanceUID)), seriesUID,
                         OFTrue);
  if (g_SerDescr[0]) {
    ds->putAndInsertString(DcmTag(DcmTagKey(DCM_SeriesDescription)), g_SerDescr,
                           OFTrue);
  } else if (g_Derived) {
    OFString given, charset;
    ds->findAndGetOFStringArray(DCM_SeriesDescription, given);
    ds->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset);
    const std::string marked = DerivedSeriesDescription(
        given.c_str(), charset.find("ISO_IR 192") != OFString_npos);
    ds->putAndInsertString(DcmTag(DcmTagKey(DCM_SeriesDescription)),
                           marked.c_str(), OFTrue);
  }
  if (g_PN[0])
    ds->putAndInsertString(DcmTag(DcmTagKey(DCM_PatientName)), g_PN, OFTrue);
  if (g_SerNum[0])
    ds->putAndInsertString(DcmTag(DcmTagKey(DCM_SeriesNumber)), g_SerNum,
                           OFTrue);
  return true;
}
