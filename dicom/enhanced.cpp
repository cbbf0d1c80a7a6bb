// Enhanced multi-frame images read frame by frame, and written back whole.
#include "dicom/enhanced.h"

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcsequen.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dicom/dcmcodec.h"

namespace dcmlib {

// The class is what IsEnhancedImage tests; the other three are the frame count and the two group
// sequences that ExpandObject reads.
const DcmTagKey kEnhancedTags[4] = {DCM_SOPClassUID, DCM_NumberOfFrames,
                                    DCM_SharedFunctionalGroupsSequence,
                                    DCM_PerFrameFunctionalGroupsSequence};

namespace {

// IsEnhancedImage compares with these for an exact match, so an object of another class passes
// through ExpandEnhancedFrames unexpanded, however many frames it holds.
const char* const kEnhancedClasses[] = {
    UID_EnhancedMRImageStorage,
    UID_EnhancedCTImageStorage,
    UID_LegacyConvertedEnhancedMRImageStorage,
    UID_LegacyConvertedEnhancedCTImageStorage,
    UID_LegacyConvertedEnhancedPETImageStorage,
};

// Made on the first call and kept until the process ends. Reading numbers through it keeps the
// decimal point a dot, even where the program's own locale has a comma.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return c;
}

// The item of functional group `group` that applies to a frame: its own
// (per-frame) one, else the shared one; null when neither holds it.
DcmItem* GroupItem(DcmItem* perFrame, DcmItem* shared, const DcmTagKey& group) {
  // Only the first item of the group's sequence is looked at. Either parent may be null, which
  // lets callers pass on an absent shared item untested.
  DcmItem* item = nullptr;
  if (perFrame != nullptr &&
      perFrame->findAndGetSequenceItem(group, item, 0).good() && item)
    return item;
  // Cleared so that nothing the per-frame search left in it can pass for a shared item.
  item = nullptr;
  if (shared != nullptr &&
      shared->findAndGetSequenceItem(group, item, 0).good() && item)
    return item;
  return nullptr;
}

// Copies attribute `tag` of `from` (when it has a value) into `to`.
bool CopyText(DcmItem* from, const DcmTagKey& tag, DcmItem* to,
              const DcmTagKey& as) {
  // The text holds all values joined by backslashes, so a position or an orientation is copied
  // whole. The search stays on this level and does not take a like-named attribute from a nested
  // sequence. When the source has no value, `to` keeps what it had, which lets a later copy
  // override an earlier one only where it has something to say.
  OFString text;
  if (from == nullptr ||
      from->findAndGetOFStringArray(tag, text, OFFalse).bad() || text.empty())
    return false;
  return to->putAndInsertString(as, text.c_str(), OFTrue).good();
}

// Reads n numbers separated by backslashes: "1.5\-2\30" with n = 3 gives 1.5, -2 and 30, while
// with n = 6 it fails after the third. Text behind the n-th number is not looked at. On false,
// values may be partly filled, so callers must not use them.
bool ReadNumbers(DcmItem* item, const DcmTagKey& tag, double* values, int n) {
  OFString text;
  if (item == nullptr ||
      item->findAndGetOFStringArray(tag, text, OFFalse).bad())
    return false;
  const char* p = text.c_str();
  for (int i = 0; i < n; ++i) {
    char* end = nullptr;
    values[i] = strtod_l(p, &end, CLocale());
    // No progress means that there was no number, as in an empty value. The finite test is needed
    // because strtod also accepts "nan" and "inf" and turns an overflow into infinity.
    if (end == p || !std::isfinite(values[i])) return false;
    p = end;
    while (*p == ' ') ++p;
    if (i + 1 < n) {
      if (*p != '\\') return false;
      ++p;
    }
  }
  return true;
}

// Frames count from 0 in the code and from 1 in messages, as in the Instance Number given to each
// record.
std::string FrameName(const std::string& path, int k) {
  return path + ": frame " + std::to_string(k + 1);
}

// The records of one enhanced object, or why it cannot be read.
bool ExpandObject(DcmFileFormat* object, bool withPixels,
                  std::vector<DcmFileFormat*>& records, std::string& reason) {
  // Checks what concerns the whole object first, then makes one record per frame. When a later
  // frame fails, the records already appended stay in `records`, and the caller has to delete
  // them.
  DcmDataset* ds = object->getDataset();
  const std::string path = SourcePath(object);
  Sint32 frames = 0;
  // At least one frame is required here, so the conversions of `frames` to unsigned types and the
  // size of echoTimes below cannot go wrong on a negative number.
  if (ds->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) {
    reason = path + ": an enhanced image without a Number of Frames";
    return false;
  }
  DcmSequenceOfItems* perFrame = nullptr;
  if (ds->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame)
          .bad() ||
      perFrame == nullptr) {
    reason = path + ": an enhanced image without per-frame functional groups";
    return false;
  }
  // With the two counts equal, getItem(k) has an item for each k of the frame loops below.
  if (perFrame->card() != static_cast<unsigned long>(frames)) {
    reason = path + ": Number of Frames is " + std::to_string(frames) +
             ", but the per-frame functional groups describe " +
             std::to_string(perFrame->card()) + " frames";
    return false;
  }
  // The result is not tested because shared groups may be absent: the pointer then stays null, and
  // GroupItem looks in the frame's own groups alone.
  DcmItem* shared = nullptr;
  ds->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0);

  // The Pixel Data must hold exactly the frames announced (a last odd byte
  // padded): fewer would leave frames without pixels, more would mean
  // frames that no group describes.
  Uint16 rows = 0, cols = 0, bits = 0, samples = 1;
  ds->findAndGetUint16(DCM_Rows, rows);
  ds->findAndGetUint16(DCM_Columns, cols);
  ds->findAndGetUint16(DCM_BitsAllocated, bits);
  ds->findAndGetUint16(DCM_SamplesPerPixel, samples);
  // Bits are rounded up to whole bytes: 256 x 256 pixels of one 16-bit sample make 131072 bytes,
  // and 12 allocated bits would count as 2 bytes as well. The cast comes first so that the whole
  // product is computed in 64 bits.
  const unsigned long long frameBytes =
      static_cast<unsigned long long>(rows) * cols * samples * ((bits + 7) / 8);
  // Compressed frames are decoded once, the whole object, by the codec of
  // its syntax; the records then take their frames from native pixels.
  if (withPixels && !DecodePixels(ds, reason)) {
    reason = path + ": " + reason;
    return false;
  }
  PixelFacts facts;
  GetPixelFacts(object, facts);
  const DcmXfer xfer(facts.xfer);
  if (!facts.present) {
    reason = path + ": an enhanced image without Pixel Data";
    return false;
  }
  // The length of compressed data says nothing about the number of frames, so only native pixels
  // are measured.
  if (!xfer.isEncapsulated()) {
    // Three frames of 5 x 5 single bytes need 75 bytes; a length of 76 passes too, for the
    // padding.
    const unsigned long long need = frameBytes * frames;
    if (facts.length != need && facts.length != need + 1) {
      reason = path + ": Number of Frames " + std::to_string(frames) + " of " +
               std::to_string(cols) + " x " + std::to_string(rows) +
               " pixels needs " + std::to_string(need) +
               " bytes of Pixel Data, the file holds " +
               std::to_string(facts.length);
      return false;
    }
  }

  // Echo Numbers: the rank of each frame's Effective Echo Time.
  std::vector<double> echoTimes(frames, 0.0);
  // The map sorts the distinct times, so numbering its entries in order gives the ranks. Frames
  // with times 10, 4.9 and 10 yield 4.9 as echo 1 and 10 as echo 2, and get the numbers 2, 1 and
  // 2. Times are compared exactly, so the smallest difference makes another echo.
  std::map<double, int> echoRank;
  for (int k = 0; k < frames; ++k) {
    DcmItem* echo = GroupItem(perFrame->getItem(k), shared, DCM_MREchoSequence);
    Float64 te = 0;
    if (echo != nullptr &&
        echo->findAndGetFloat64(DCM_EffectiveEchoTime, te).good()) {
      echoTimes[k] = te;
      echoRank[te] = 0;
    }
  }
  int rank = 0;
  for (auto& e : echoRank) e.second = ++rank;

  DcmElement* pixelData = nullptr;
  // The element still belongs to the object. Its top level alone is searched, so the Pixel Data of
  // an icon nested in a sequence is not taken for the image's.
  if (withPixels) ds->findAndGetElement(DCM_PixelData, pixelData, OFFalse);

  // The rescale values here are those of the object itself. They are copied before the functional
  // groups are read, so that a frame's own transformation can replace them.
  static const DcmTagKey kCopied[] = {
      DCM_SeriesInstanceUID, DCM_SamplesPerPixel,     DCM_Rows,
      DCM_Columns,           DCM_BitsAllocated,       DCM_BitsStored,
      DCM_HighBit,           DCM_PixelRepresentation, DCM_RescaleSlope,
      DCM_RescaleIntercept,
  };
  // Attributes that the object lacks are left out of the records: the result of CopyText is not
  // tested for them, as none is needed to place a frame.
  static const DcmTagKey kAcquisition[] = {
      DCM_SpecificCharacterSet, DCM_Modality,
      DCM_Manufacturer,         DCM_ManufacturerModelName,
      DCM_InstitutionName,      DCM_MagneticFieldStrength,
      DCM_SeriesDescription,    DCM_ProtocolName,
      DCM_SeriesNumber,         DCM_ImageType,
  };
  for (int k = 0; k < frames; ++k) {
    DcmItem* own = perFrame->getItem(k);
    // The unique_ptr frees the unfinished record on the early returns below, until release() hands
    // it to `records`.
    std::unique_ptr<Slice> record(new Slice(path, k));
    DcmDataset* to = record->getDataset();
    for (const DcmTagKey& tag : kCopied) CopyText(ds, tag, to, tag);
    // These attributes are binary 16-bit numbers in DICOM, so they are set as numbers, over what
    // the text copy left.
    for (const DcmTagKey& tag :
         {DCM_SamplesPerPixel, DCM_Rows, DCM_Columns, DCM_BitsAllocated,
          DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation}) {
      Uint16 value = 0;
      if (ds->findAndGetUint16(tag, value).good())
        to->putAndInsertUint16(tag, value);
    }

    DcmItem* position = GroupItem(own, shared, DCM_PlanePositionSequence);
    double ipp[3], iop[6];
    // The numbers serve the check and the Slice Location below. The attribute itself is copied as
    // text, so that no digits change by parsing and printing it again. A missing group arrives as
    // null and fails here as well.
    if (!ReadNumbers(position, DCM_ImagePositionPatient, ipp, 3)) {
      reason = FrameName(path, k) +
               " has no Image Position (Patient) in a Plane Position "
               "(Patient) functional group, so it cannot be placed";
      return false;
    }
    DcmItem* orientation = GroupItem(own, shared, DCM_PlaneOrientationSequence);
    if (!ReadNumbers(orientation, DCM_ImageOrientationPatient, iop, 6)) {
      reason = FrameName(path, k) +
               " has no Image Orientation (Patient) in a Plane Orientation "
               "(Patient) functional group, so it cannot be placed";
      return false;
    }
    CopyText(position, DCM_ImagePositionPatient, to, DCM_ImagePositionPatient);
    CopyText(orientation, DCM_ImageOrientationPatient, to,
             DCM_ImageOrientationPatient);
    DcmItem* measures = GroupItem(own, shared, DCM_PixelMeasuresSequence);
    CopyText(measures, DCM_PixelSpacing, to, DCM_PixelSpacing);
    CopyText(measures, DCM_SliceThickness, to, DCM_SliceThickness);
    DcmItem* transform =
        GroupItem(own, shared, DCM_PixelValueTransformationSequence);
    // Replaces the object's rescale values copied above; a frame without this group, or with an
    // empty value in it, keeps those.
    CopyText(transform, DCM_RescaleSlope, to, DCM_RescaleSlope);
    CopyText(transform, DCM_RescaleIntercept, to, DCM_RescaleIntercept);

    // The acquisition's parameters, as a classic image holds them: the
    // object's own, and those of its MR functional groups.
    for (const DcmTagKey& tag : kAcquisition) CopyText(ds, tag, to, tag);
    CopyText(measures, DCM_SpacingBetweenSlices, to, DCM_SpacingBetweenSlices);
    DcmItem* timing =
        GroupItem(own, shared, DCM_MRTimingAndRelatedParametersSequence);
    CopyText(timing, DCM_RepetitionTime, to, DCM_RepetitionTime);
    CopyText(timing, DCM_FlipAngle, to, DCM_FlipAngle);
    // A classic image holds the echo time under a different tag than the functional group does,
    // hence the two tags; the temporal position below is renamed in the same way.
    CopyText(GroupItem(own, shared, DCM_MREchoSequence), DCM_EffectiveEchoTime,
             to, DCM_EchoTime);
    CopyText(GroupItem(own, shared, DCM_MRFOVGeometrySequence),
             DCM_InPlanePhaseEncodingDirection, to,
             DCM_InPlanePhaseEncodingDirection);

    DcmItem* content = GroupItem(own, shared, DCM_FrameContentSequence);
    CopyText(content, DCM_TemporalPositionIndex, to,
             DCM_TemporalPositionIdentifier);
    // A date-time begins with eight characters of date, so YYYYMMDDHHMMSS gives HHMMSS as the
    // time. A value of eight characters or fewer has no time part, and the record then gets none
    // from here.
    OFString when;
    if (content != nullptr &&
        content->findAndGetOFString(DCM_FrameAcquisitionDateTime, when)
            .good() &&
        when.size() > 8)
      to->putAndInsertString(DCM_AcquisitionTime, when.substr(8).c_str());
    // With one echo time, or none, no Echo Numbers is set from here. Among several, a frame
    // without a time has 0.0 in echoTimes and gets number 0, unless another frame's time really is
    // 0.
    if (echoRank.size() > 1)
      to->putAndInsertString(
          DCM_EchoNumbers,
          std::to_string(echoRank.count(echoTimes[k]) ? echoRank[echoTimes[k]]
                                                      : 0)
              .c_str());
    to->putAndInsertString(DCM_InstanceNumber, std::to_string(k + 1).c_str());

    // The position along the normal, as the frame finder reads it, orders
    // the frames where a slice's Slice Location would.
    const double normal[3] = {iop[1] * iop[5] - iop[2] * iop[4],
                              iop[2] * iop[3] - iop[0] * iop[5],
                              iop[0] * iop[4] - iop[1] * iop[3]};
    // For rows along 1, 0, 0 and columns along 0, 1, 0 the normal is 0, 0, 1, so a frame at -120,
    // -100, 35.5 gets the location 35.500000.
    char location[32];
    std::snprintf(location, sizeof location, "%.6f",
                  ipp[0] * normal[0] + ipp[1] * normal[1] + ipp[2] * normal[2]);
    to->putAndInsertString(DCM_SliceLocation, location);

    // Starts from the facts of the whole object and cuts the length down to one frame.
    // EnhancedPixelFacts hands these out, also for records expanded without pixels.
    record->record.pixels = facts;
    record->record.pixels.length = static_cast<Uint32>(frameBytes);
    if (withPixels) {
      // The frame's words (or bytes) out of the object's, in the machine's
      // byte order.
      OFCondition status = EC_IllegalCall;
      // The status starts out bad, so pixels that are still compressed, or that were not found,
      // end in the refusal below instead of a record without pixels.
      if (xfer.isEncapsulated()) {
        // Left to the decoder of compressed pixel data.
      } else if (pixelData != nullptr && bits == 16) {
        // Points into the object's own memory, which goes when ExpandEnhancedFrames deletes the
        // object, so the frame's part is copied into the record. The offset counts words: with
        // 131072 bytes a frame, frame index 2 starts at word 131072.
        Uint16* words = nullptr;
        status = pixelData->getUint16Array(words);
        if (status.good() && words != nullptr)
          status = to->putAndInsertUint16Array(
              DCM_PixelData, words + k * (frameBytes / 2),
              static_cast<unsigned long>(frameBytes / 2));
      } else if (pixelData != nullptr) {
        Uint8* bytes = nullptr;
        status = pixelData->getUint8Array(bytes);
        if (status.good() && bytes != nullptr)
          status = to->putAndInsertUint8Array(
              DCM_PixelData, bytes + k * frameBytes,
              static_cast<unsigned long>(frameBytes));
      }
      if (status.bad() || xfer.isEncapsulated()) {
        reason = FrameName(path, k) + ": the pixels cannot be read: " +
                 (xfer.isEncapsulated()
                      ? std::string("compressed (") + xfer.getXferName() + ")"
                      : std::string(status.text()));
        return false;
      }
      // From here the facts describe the record's own native copy, no longer the pixels of the
      // source object.
      record->record.pixels.xfer = EXS_LittleEndianExplicit;
      record->record.pixels.vr = bits == 16 ? EVR_OW : EVR_OB;
    }
    records.push_back(record.release());
  }
  return true;
}

// Value 1 DERIVED of a multi-valued type attribute, the others kept: the
// enhanced classes allow PRIMARY alone as value 2 of an image's type.
OFCondition SetDerivedType(DcmItem* item, const DcmTagKey& tag) {
  // "ORIGINAL\PRIMARY\M" becomes "DERIVED\PRIMARY\M"; a missing or single value becomes
  // "DERIVED\PRIMARY".
  OFString current;
  std::string rest = "\\PRIMARY";
  if (item->findAndGetOFStringArray(tag, current).good()) {
    const std::string all = current.c_str();
    const size_t second = all.find('\\');
    if (second != std::string::npos) rest = all.substr(second);
  }
  return item->putAndInsertString(tag, ("DERIVED" + rest).c_str(), OFTrue);
}

// An item of a reference to one instance (its SOP Class and Instance).
OFCondition PutReference(DcmItem* item, const DcmTagKey& sequence,
                         const OFString& sopClass, const OFString& sopInstance,
                         DcmItem** made = nullptr) {
  DcmItem* reference = nullptr;
  // Item number -2 makes the toolkit append a new item, so references already in the sequence
  // stay.
  OFCondition status = item->findOrCreateSequenceItem(sequence, reference, -2);
  if (status.good())
    status = reference->putAndInsertString(DCM_ReferencedSOPClassUID,
                                           sopClass.c_str());
  if (status.good())
    status = reference->putAndInsertString(DCM_ReferencedSOPInstanceUID,
                                           sopInstance.c_str());
  if (made != nullptr) *made = reference;
  return status;
}

// The frame type attributes of the enhanced classes, in their groups.
struct FrameTypeGroup {
  DcmTagKey group, type;
};
// MarkEnhancedDerived tries each of these in each functional group and skips those it does not
// find, so it need not ask for the object's class. A class added to kEnhancedClasses with its
// frame type in another sequence needs an entry here too.
const FrameTypeGroup kFrameTypes[] = {
    {DCM_MRImageFrameTypeSequence, DCM_FrameType},
    {DCM_CTImageFrameTypeSequence, DCM_FrameType},
    {DCM_PETFrameTypeSequence, DCM_FrameType},
};

OFCondition PutCode(DcmItem* item, const DcmTagKey& sequence, const char* value,
                    const char* scheme, const char* meaning) {
  DcmItem* code = nullptr;
  // Item 0 is reused when it is there, so a code is overwritten rather than added, unlike in
  // PutReference.
  OFCondition status = item->findOrCreateSequenceItem(sequence, code, 0);
  if (status.good()) status = code->putAndInsertString(DCM_CodeValue, value);
  if (status.good())
    status = code->putAndInsertString(DCM_CodingSchemeDesignator, scheme);
  if (status.good())
    status = code->putAndInsertString(DCM_CodeMeaning, meaning);
  return status;
}

}  // namespace

bool IsEnhancedImage(DcmDataset* dataset) {
  OFString sopClass;
  if (dataset == nullptr ||
      dataset->findAndGetOFString(DCM_SOPClassUID, sopClass).bad())
    return false;
  for (const char* uid : kEnhancedClasses)
    if (sopClass == uid) return true;
  return false;
}

// Replaces each enhanced object in the list by its frames, in place: A, an object of three frames,
// B becomes A, three records, B. On failure the list keeps its entries and the new records are
// freed. On success the enhanced objects are deleted, so pointers to them held elsewhere are no
// longer valid.
bool ExpandEnhancedFrames(OvrelArray<DcmFileFormat*>& series, bool withPixels,
                          std::string& reason) {
  bool any = false;
  for (int i = 0; i < series.GetSize() && !any; ++i)
    any = IsEnhancedImage(series[i]->getDataset());
  if (!any) return true;
  OvrelArray<DcmFileFormat*> expanded;
  // `expanded` also holds the caller's own classic slices, which must survive a failure, so the
  // new records are listed apart for the clean-up.
  std::vector<DcmFileFormat*> made;
  for (int i = 0; i < series.GetSize(); ++i) {
    DcmFileFormat* slice = series[i];
    if (!IsEnhancedImage(slice->getDataset())) {
      expanded.Add(slice);
      continue;
    }
    std::vector<DcmFileFormat*> records;
    // A failed object may have delivered some of its frames, which are not in `made` yet; both
    // lists have to be freed.
    if (!ExpandObject(slice, withPixels, records, reason)) {
      for (DcmFileFormat* r : records) delete r;
      for (DcmFileFormat* r : made) delete r;
      return false;
    }
    for (DcmFileFormat* r : records) {
      expanded.Add(r);
      made.push_back(r);
    }
  }
  // Every object was read: the objects give way to their frames.
  for (int i = 0; i < series.GetSize(); ++i)
    if (IsEnhancedImage(series[i]->getDataset())) delete series[i];
  // Until this move the list still holds pointers to the objects just deleted, so nothing may read
  // it in between.
  series = std::move(expanded);
  return true;
}

// Counts from 0. A slice without a record gives -1, and the two functions below take a negative
// frame to mean that the slice is no frame of an enhanced object.
int EnhancedFrameIndex(DcmFileFormat* slice) {
  const SliceRecord* record = SliceRecordOf(slice);
  return record != nullptr ? record->frame : -1;
}

// The pointer leads into the slice's record, so it must not be used after the slice is deleted.
const char* EnhancedSourcePath(DcmFileFormat* slice) {
  const SliceRecord* record = SliceRecordOf(slice);
  return record != nullptr && record->frame >= 0 ? record->path.c_str()
                                                 : nullptr;
}

bool EnhancedPixelFacts(DcmFileFormat* slice, PixelFacts& facts) {
  const SliceRecord* record = SliceRecordOf(slice);
  if (record == nullptr || record->frame < 0) return false;
  facts = record->pixels;
  return true;
}

// The object still has to carry the UIDs of its source when this runs, because they become the
// references. It therefore comes before StampNewEnhancedFile, which overwrites the instance and
// series UIDs; the other way round, the object would name itself as its source. A failure can
// leave the data set partly changed.
bool MarkEnhancedDerived(DcmDataset* dataset, const std::string& description,
                         std::string& reason) {
  OFString sopClass, sopInstance;
  dataset->findAndGetOFString(DCM_SOPClassUID, sopClass);
  dataset->findAndGetOFString(DCM_SOPInstanceUID, sopInstance);
  if (sopClass.empty() || sopInstance.empty()) {
    reason =
        "the reference object has no SOP Class or SOP Instance UID to "
        "refer to";
    return false;
  }
  // This status runs through the whole function: after a failure the steps that depend on it are
  // skipped, and the error reported at the end is the first one.
  OFCondition status = SetDerivedType(dataset, DCM_ImageType);
  // The frame types, shared or per frame, say the same as the image type.
  std::vector<DcmItem*> groups;
  DcmItem* shared = nullptr;
  if (dataset
          ->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared,
                                   0)
          .good() &&
      shared != nullptr)
    groups.push_back(shared);
  DcmSequenceOfItems* perFrame = nullptr;
  if (dataset
          ->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame)
          .good() &&
      perFrame != nullptr)
    for (unsigned long k = 0; k < perFrame->card(); ++k)
      groups.push_back(perFrame->getItem(k));
  for (DcmItem* group : groups) {
    for (const FrameTypeGroup& t : kFrameTypes) {
      DcmItem* item = nullptr;
      if (status.good() &&
          group->findAndGetSequenceItem(t.group, item, 0).good() && item)
        status = SetDerivedType(item, t.type);
    }
    // One Derivation Image group, shared, replaces any of the reference.
    if (group != shared)
      group->findAndDeleteElement(DCM_DerivationImageSequence);
  }
  if (status.good() && shared == nullptr)
    status = dataset->findOrCreateSequenceItem(
        DCM_SharedFunctionalGroupsSequence, shared, 0);
  if (status.good()) {
    // Removed first because asking for item 0 would otherwise return the old item with its former
    // contents.
    shared->findAndDeleteElement(DCM_DerivationImageSequence);
    DcmItem* derivation = nullptr;
    status = shared->findOrCreateSequenceItem(DCM_DerivationImageSequence,
                                              derivation, 0);
    if (status.good())
      status = derivation->putAndInsertString(DCM_DerivationDescription,
                                              description.c_str());
    if (status.good())
      status = PutCode(derivation, DCM_DerivationCodeSequence, "110001", "DCM",
                       "Image Processing");
    DcmItem* source = nullptr;
    if (status.good())
      status = PutReference(derivation, DCM_SourceImageSequence, sopClass,
                            sopInstance, &source);
    if (status.good())
      status = PutCode(source, DCM_PurposeOfReferenceCodeSequence, "121322",
                       "DCM", "Source image for image processing operation");
  }
  // A derived image names its sources as evidence (study, series,
  // instance), and the series that holds them among the instances it
  // refers to.
  OFString study, series;
  dataset->findAndGetOFString(DCM_StudyInstanceUID, study);
  dataset->findAndGetOFString(DCM_SeriesInstanceUID, series);
  DcmItem* evidence = nullptr;
  DcmItem* evidenceSeries = nullptr;
  if (status.good()) {
    // The evidence is built anew for this one source, while the Referenced Series item further
    // down is appended to those already there.
    dataset->findAndDeleteElement(DCM_SourceImageEvidenceSequence);
    status = dataset->findOrCreateSequenceItem(DCM_SourceImageEvidenceSequence,
                                               evidence, 0);
  }
  if (status.good())
    status = evidence->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
  if (status.good())
    status = evidence->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence,
                                                evidenceSeries, 0);
  if (status.good())
    status = evidenceSeries->putAndInsertString(DCM_SeriesInstanceUID,
                                                series.c_str());
  if (status.good())
    status = PutReference(evidenceSeries, DCM_ReferencedSOPSequence, sopClass,
                          sopInstance);
  DcmItem* referenced = nullptr;
  if (status.good())
    status = dataset->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence,
                                               referenced, -2);
  if (status.good())
    status =
        referenced->putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
  if (status.good())
    status = PutReference(referenced, DCM_ReferencedInstanceSequence, sopClass,
                          sopInstance);
  // The MR acquisition type describes original images only.
  if (status.good()) dataset->findAndDeleteElement(DCM_MRAcquisitionType);
  if (status.bad()) {
    reason = std::string("cannot mark the object as derived: ") + status.text();
    return false;
  }
  return true;
}

// A functional group may stand among the shared groups or the per-frame ones, but not in both. The
// shared window therefore has to go when frames get their own through SetFrameWindow. Without
// shared groups nothing happens.
void DropSharedWindow(DcmDataset* dataset) {
  DcmItem* shared = nullptr;
  if (dataset
          ->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared,
                                   0)
          .good() &&
      shared != nullptr)
    shared->findAndDeleteElement(DCM_FrameVOILUTSequence);
}

// `frame` counts from 0, the message from 1. The old window group is deleted whole, so that no
// further windows or explanations of the reference stay beside the new values.
bool SetFrameWindow(DcmDataset* dataset, int frame, double center, double width,
                    std::string& reason) {
  DcmItem* group = nullptr;
  DcmItem* voi = nullptr;
  char text[32];
  OFCondition status = dataset->findAndGetSequenceItem(
      DCM_PerFrameFunctionalGroupsSequence, group, frame);
  // A good status with no item must count as a failure too, as the group is used right below.
  if (status.good() && group == nullptr) status = EC_ItemNotFound;
  if (status.good()) {
    group->findAndDeleteElement(DCM_FrameVOILUTSequence);
    status = group->findOrCreateSequenceItem(DCM_FrameVOILUTSequence, voi, 0);
  }
  if (status.good()) {
    // Ten significant digits suit the 16 characters a decimal string may have: -1.234567891e-10
    // takes exactly 16.
    std::snprintf(text, sizeof text, "%.10g", center);
    status = voi->putAndInsertString(DCM_WindowCenter, text);
  }
  if (status.good()) {
    std::snprintf(text, sizeof text, "%.10g", width);
    status = voi->putAndInsertString(DCM_WindowWidth, text);
  }
  if (status.bad()) {
    reason = "cannot set the window of frame " + std::to_string(frame + 1) +
             ": " + status.text();
    return false;
  }
  return true;
}

// Sets the identity and the path but writes nothing; the file appears when `out` goes to EmitFile.
// `out` only borrows dcm, which must stay alive and unchanged until then.
bool StampNewEnhancedFile(char* outDir, DcmFileFormat* dcm, char* seriesUID,
                          OutputFile& out, std::string& reason) {
  DcmDataset* dataset = dcm->getDataset();
  char uid[256];
  GenerateUID(uid);
  // Clears what an earlier use left. The object is set only at the very end, so after a failure
  // `out` has a path but no content and must not be emitted.
  out = OutputFile();
  out.path = std::string(outDir) + "/000_" + uid + ".dcm";
  dataset->putAndInsertString(DCM_SeriesInstanceUID, seriesUID, OFTrue);
  OFCondition status =
      dataset->putAndInsertString(DCM_SOPInstanceUID, uid, OFTrue);
  // The file's meta information has to name the same instance and class as the data set, so it
  // follows the new UID.
  DcmMetaInfo* meta = dcm->getMetaInfo();
  if (status.good() && meta != nullptr) {
    OFString sopClass;
    dataset->findAndGetOFString(DCM_SOPClassUID, sopClass);
    meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID, uid, OFTrue);
    meta->putAndInsertString(DCM_MediaStorageSOPClassUID, sopClass.c_str(),
                             OFTrue);
  }
  if (status.bad()) {
    reason = std::string("cannot set the SOP Instance UID: ") + status.text();
    return false;
  }
  out.object = dcm;
  return true;
}

}  // namespace dcmlib
