// Reference slices, shared functional groups, references and file writing
// for the multi-frame objects (Segmentation, Parametric Map).
#include "dicom/objects/multiframe.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmfg/fgderimg.h"
#include "dcmtk/dcmfg/fgpixmsr.h"
#include "dcmtk/dcmfg/fgplanor.h"
#include "dcmtk/dcmfg/fgplanpo.h"
#include "dcmtk/dcmiod/iodreferences.h"
#include "dcmtk/dcmiod/modcommoninstanceref.h"
#include "dcmtk/oflog/oflog.h"
#include "dicom/dcmlib.h"

namespace dcmlib {

namespace {

// Names a slice in messages by its source path, or by its position counted from 1 when it has
// none: z = 0 gives "slice 1".
std::string NameOf(DcmFileFormat* slice, int z) {
  const char* path = SourcePath(slice);
  return path && *path ? path : "slice " + std::to_string(z + 1);
}

// The values of a numeric attribute as written, each checked to be a
// finite number.
bool ReadDecimals(DcmDataset* ds, const DcmTagKey& tag, std::string* out,
                  int n) {
  // Stops at the first value that is missing or malformed. Entries of `out` before it are already
  // overwritten then, so callers must not use `out` after false.
  for (int i = 0; i < n; ++i) {
    OFString value;
    if (ds->findAndGetOFString(tag, value, i).bad() || value.empty())
      return false;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // The whole text has to be consumed, so "1.5mm" is refused, and so are "nan" and "inf", which
    // strtod itself accepts.
    if (end == value.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    // The text is kept instead of the double, so the new object can repeat the reference's digits
    // without a rounding of its own.
    out[i] = value.c_str();
  }
  return true;
}

// Does no checking: text that is not a number would silently give 0. The callers here pass values
// that ReadDecimals accepted, or parts of the spacing joined from them.
double Number(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

// The constructor and destructor of QuietIodModules both walk this list, and saved_ is matched to
// it by position alone.
const char* const kIodLoggers[] = {"dcmtk.dcmiod", "dcmtk.dcmfg",
                                   "dcmtk.dcmseg", "dcmtk.dcmpmap",
                                   "dcmtk.dcmrt"};

}  // namespace

// Stores the level in effect for each logger, inherited or its own, before switching it off.
// Nested objects work as long as they end in reverse order, since an inner one saves and restores
// "off".
QuietIodModules::QuietIodModules() {
  for (const char* name : kIodLoggers) {
    OFLogger logger = OFLog::getLogger(name);
    saved_.push_back(logger.getChainedLogLevel());
    logger.setLogLevel(OFLogger::OFF_LOG_LEVEL);
  }
}

QuietIodModules::~QuietIodModules() {
  size_t k = 0;
  for (const char* name : kIodLoggers)
    OFLog::getLogger(name).setLogLevel(
        static_cast<OFLogger::LogLevel>(saved_[k++]));
}

// Loads one slice at a time and keeps only its identifiers and position; just the first slice's
// whole object survives, in ref.first. The first slice sets the geometry that later ones are
// compared with. After false, ref may be partly filled and must not be used.
bool ReadReferenceFrame(OvrelArray<DcmFileFormat*>& frame, int planes,
                        int columns, int rows, ReferenceFrame& ref,
                        std::string& reason) {
  ref = ReferenceFrame();
  // A frame with more slices than the volume has planes is accepted and the rest ignored. Refusing
  // planes below 1 is what lets the code after the loop use frame[0], and callers use ref.first.
  if (planes < 1 || frame.GetSize() < planes) {
    reason = "the reference frame holds " + std::to_string(frame.GetSize()) +
             " slices, the volume " + std::to_string(planes) + " planes";
    return false;
  }
  ref.slices.resize(planes);
  for (int z = 0; z < planes; ++z) {
    DcmFileFormat* slice = frame[z];
    const std::string name = NameOf(slice, z);
    std::unique_ptr<DcmFileFormat> loaded(new DcmFileFormat);
    // A slice with a source path is read again through LoadSource, since the object in the frame
    // may not hold the whole data set. One without a path is copied, so that ref.first can own its
    // object without taking the caller's.
    if (*SourcePath(slice)) {
      const OFCondition status = LoadSource(slice, *loaded);
      if (status.bad()) {
        reason = "cannot read " + name + ": " + status.text();
        return false;
      }
    } else {
      *loaded = *slice;
    }
    DcmDataset* ds = loaded->getDataset();
    // Starting from 0 makes a missing Rows or Columns fail the comparison with any volume that has
    // pixels.
    Uint16 r = 0, c = 0;
    ds->findAndGetUint16(DCM_Rows, r);
    ds->findAndGetUint16(DCM_Columns, c);
    if (r != rows || c != columns) {
      reason = name + ": the slice has " + std::to_string(c) + " x " +
               std::to_string(r) + " pixels, the volume's planes " +
               std::to_string(columns) + " x " + std::to_string(rows);
      return false;
    }
    ReferenceSlice& s = ref.slices[z];
    OFString sopClass, sopInstance;
    ds->findAndGetOFString(DCM_SOPClassUID, sopClass);
    ds->findAndGetOFString(DCM_SOPInstanceUID, sopInstance);
    s.sopClassUID = sopClass.c_str();
    s.sopInstanceUID = sopInstance.c_str();
    if (s.sopClassUID.empty() || s.sopInstanceUID.empty()) {
      reason = name + ": the slice has no SOP Class or Instance UID";
      return false;
    }
    std::string orientation[6], spacing[2];
    if (!ReadDecimals(ds, DCM_ImagePositionPatient, s.position, 3) ||
        !ReadDecimals(ds, DCM_ImageOrientationPatient, orientation, 6) ||
        !ReadDecimals(ds, DCM_PixelSpacing, spacing, 2)) {
      reason = name +
               ": Image Position, Image Orientation or Pixel Spacing is "
               "missing or not a number";
      return false;
    }
    if (z == 0) {
      for (int k = 0; k < 6; ++k) ref.orientation[k] = orientation[k];
      // Joined with the DICOM value separator, row spacing first, in the form that setPixelSpacing
      // is given later: "0.7" and "0.8" become "0.7\0.8".
      ref.spacing = spacing[0] + "\\" + spacing[1];
      // Slice Thickness is optional: a missing, malformed or non-positive one is no error but
      // leaves ref.thickness empty for the fallback after the loop.
      std::string thickness;
      if (ReadDecimals(ds, DCM_SliceThickness, &thickness, 1) &&
          Number(thickness) > 0)
        ref.thickness = thickness;
      OFString text;
      ds->findAndGetOFString(DCM_StudyInstanceUID, text);
      ref.studyUID = text.c_str();
      ds->findAndGetOFString(DCM_SeriesInstanceUID, text);
      ref.seriesUID = text.c_str();
      ds->findAndGetOFString(DCM_PatientID, text);
      ref.patientID = text.c_str();
      ds->findAndGetOFString(DCM_SeriesNumber, text);
      ref.seriesNumber = text.c_str();
      ref.rows = rows;
      ref.columns = columns;
      // Ownership moves to ref here, so `loaded` is null from now on; `ds` still points into the
      // same object.
      ref.first = std::move(loaded);
    } else {
      // One orientation and spacing for all frames: they are shared.
      for (int k = 0; k < 6; ++k)
        if (std::fabs(Number(orientation[k]) - Number(ref.orientation[k])) >
            1e-4) {
          reason = name +
                   ": its Image Orientation differs from the first "
                   "slice's";
          return false;
        }
      for (int k = 0; k < 2; ++k) {
        // Takes the first slice's spacing apart again at the backslash: for "0.7\0.8", k = 0 gives
        // "0.7" and k = 1 gives "0.8". The comparison is numeric, so "0.70" matches "0.7", and a
        // difference up to 1e-4 is let through.
        const std::string first =
            k ? ref.spacing.substr(ref.spacing.find('\\') + 1)
              : ref.spacing.substr(0, ref.spacing.find('\\'));
        if (std::fabs(Number(spacing[k]) - Number(first)) > 1e-4) {
          reason = name + ": its Pixel Spacing differs from the first slice's";
          return false;
        }
      }
    }
  }
  // Only the first slice's study, series and patient values are read; the other slices are not
  // compared with them.
  if (ref.studyUID.empty()) {
    reason = NameOf(frame[0], 0) + ": the slice has no Study Instance UID";
    return false;
  }
  // Without a Slice Thickness the distance between the first two slices
  // stands for it.
  if (ref.thickness.empty() && planes > 1) {
    // The straight-line distance between the two positions, whatever the orientation: steps of 0,
    // 3 and 4 mm give 5.
    double d = 0;
    for (int a = 0; a < 3; ++a) {
      const double step =
          Number(ref.slices[1].position[a]) - Number(ref.slices[0].position[a]);
      d += step * step;
    }
    char text[32];
    // Six significant digits keep the text within the 16 characters a DICOM decimal string may
    // have.
    std::snprintf(text, sizeof text, "%.6g", std::sqrt(d));
    // Two slices at the same position give 0, which is no usable thickness, so it stays empty and
    // SharedGeometry leaves the attribute out.
    if (std::sqrt(d) > 0) ref.thickness = text;
  }
  return true;
}

// Both groups are completed before either is appended, so on failure `shared` is as it was. On
// success the vector owns them.
OFCondition SharedGeometry(const ReferenceFrame& ref,
                           std::vector<std::unique_ptr<FGBase>>& shared) {
  std::unique_ptr<FGPlaneOrientationPatient> orientation(
      FGPlaneOrientationPatient::createMinimal(
          ref.orientation[0].c_str(), ref.orientation[1].c_str(),
          ref.orientation[2].c_str(), ref.orientation[3].c_str(),
          ref.orientation[4].c_str(), ref.orientation[5].c_str()));
  if (!orientation) return EC_MemoryExhausted;
  std::unique_ptr<FGPixelMeasures> measures(new FGPixelMeasures);
  OFCondition status = measures->setPixelSpacing(ref.spacing.c_str());
  if (status.good() && !ref.thickness.empty())
    status = measures->setSliceThickness(ref.thickness.c_str());
  if (status.bad()) return status;
  shared.emplace_back(orientation.release());
  shared.emplace_back(measures.release());
  return EC_Normal;
}

// Builds both groups first and appends them together, so a failure adds nothing to `groups`. The
// plane z must be a valid index into ref.slices, which is not checked here. Frame Content is not
// among the groups; AddFrames adds it itself.
bool MakePlaneGroups(const ReferenceFrame& ref, int z,
                     const CodeSequenceMacro& derivation,
                     const std::string& description,
                     std::vector<std::unique_ptr<FGBase>>& groups,
                     std::string& reason) {
  const ReferenceSlice& s = ref.slices[z];
  std::unique_ptr<FGPlanePosPatient> position(FGPlanePosPatient::createMinimal(
      s.position[0].c_str(), s.position[1].c_str(), s.position[2].c_str()));
  ImageSOPInstanceReferenceMacro source;
  OFCondition status = source.setReferencedSOPClassUID(s.sopClassUID.c_str());
  if (status.good())
    status = source.setReferencedSOPInstanceUID(s.sopInstanceUID.c_str());
  OFVector<ImageSOPInstanceReferenceMacro> sources;
  sources.push_back(source);
  // Stays null when setting either UID failed, so the check below catches that case as well as a
  // failed creation.
  std::unique_ptr<FGDerivationImage> derived;
  if (status.good())
    derived.reset(FGDerivationImage::createMinimal(
        sources, FitText(description, 1024).c_str(), derivation,
        CodeSequenceMacro("121322", "DCM",
                          "Source image for image processing operation")));
  if (!position || !derived || status.bad()) {
    // A null group comes without a condition, so condition text is appended only when status
    // itself is bad.
    reason = "cannot describe slice " + std::to_string(z + 1) + " (" +
             s.sopInstanceUID + ")" +
             (status.bad() ? std::string(": ") + status.text() : "");
    return false;
  }
  groups.emplace_back(position.release());
  groups.emplace_back(derived.release());
  return true;
}

OFCondition AddReferencedSlices(const ReferenceFrame& ref,
                                const std::vector<int>& planes,
                                const std::string& studyUID,
                                IODCommonInstanceReferenceModule& module) {
  IODReferences references;
  for (int z : planes) {
    const ReferenceSlice& s = ref.slices[z];
    if (!references.add(new IODImageReference(
            ref.patientID.c_str(), ref.studyUID.c_str(), ref.seriesUID.c_str(),
            s.sopInstanceUID.c_str(), s.sopClassUID.c_str())))
      return EC_IllegalParameter;
  }
  // An empty list counts as success here, without calling the module.
  if (planes.empty()) return EC_Normal;
  // addReferences returns how many references it took, so anything short of the full list is a
  // failure: for 40 planes it must return 40.
  return module.addReferences(references, studyUID.c_str()) == planes.size()
             ? EC_Normal
             : EC_IllegalParameter;
}

// There is no default case, so a compiler can warn when a new kind is not handled. The return
// after the switch serves only values outside the enumeration.
int SeriesNumberOffset(NewObjectKind kind) {
  switch (kind) {
    case NewObjectKind::kSegmentation:
      return 1000;
    case NewObjectKind::kParametricMap:
      return 1001;
    case NewObjectKind::kRtStructureSet:
      return 1002;
  }
  return 1000;
}

std::string NewSeriesNumber(const ReferenceFrame& ref,
                            const NewObjectInfo& info, NewObjectKind kind) {
  // A given number is taken as it is, with no offset and no check.
  if (!info.seriesNumber.empty()) return info.seriesNumber;
  const int offset = SeriesNumberOffset(kind);
  char* end = nullptr;
  const long n = std::strtol(ref.seriesNumber.c_str(), &end, 10);
  // The empty text needs its own test, because strtol stops at its terminator just as after a full
  // number. The upper bound keeps the sum within the 32-bit range of a DICOM integer string:
  // 2000000000 + 1002 is below 2147483647. For a Segmentation "12" gives "1012", while "12a" or
  // "-3" gives "1000".
  if (ref.seriesNumber.empty() || *end != '\0' || n < 0 || n > 2000000000)
    return std::to_string(offset);
  return std::to_string(n + offset);
}

NewObjectInfo NewObjectInfoWithUIDs() {
  NewObjectInfo info;
  char uid[256];
  // The buffer is used twice; the series UID has to be copied into info before the second call
  // overwrites it.
  GenerateUID(uid);
  info.seriesUID = uid;
  GenerateUID(uid);
  info.sopUID = uid;
  return info;
}

// Must run after the patient data were imported from the reference: a name in info then replaces
// the imported one, and an empty name leaves it alone. The first failing call stops the rest.
OFCondition SetNewSeries(IODGeneralSeriesModule& series,
                         IODPatientModule& patient, const ReferenceFrame& ref,
                         const NewObjectInfo& info, NewObjectKind kind,
                         const char* defaultDescription) {
  OFCondition status =
      series.setSeriesNumber(NewSeriesNumber(ref, info, kind).c_str());
  if (status.good())
    status = series.setSeriesDescription(FitText(info.seriesDescription.empty()
                                                     ? defaultDescription
                                                     : info.seriesDescription,
                                                 64)
                                             .c_str());
  if (status.good() && !info.patientName.empty())
    status = patient.setPatientName(info.patientName.c_str());
  return status;
}

std::string ReferenceLaterality(const ReferenceFrame& ref) {
  DcmDataset* ds = ref.first->getDataset();
  // Laterality is tried first. An empty value or one outside the four codes does not end the
  // search but moves it on to Image Laterality. Only the first slice is asked, so ref.first must
  // be set.
  for (const DcmTagKey& tag : {DCM_Laterality, DCM_ImageLaterality}) {
    OFString value;
    if (ds->findAndGetOFString(tag, value).good() &&
        (value == "R" || value == "L" || value == "B" || value == "U"))
      return value.c_str();
  }
  return "";
}

// Deletes before it writes, and ignores the result of the deletions, because an attribute that is
// absent is already as wanted.
OFCondition DescribeEquipment(const NewObjectInfo& info, DcmItem& dataset) {
  // The scanner's site and station do not describe where this object was
  // made; the toolkit may have taken them over with the study.
  for (const DcmTagKey& tag :
       {DCM_InstitutionName, DCM_InstitutionAddress,
        DCM_InstitutionalDepartmentName, DCM_StationName})
    dataset.findAndDeleteElement(tag);
  OFCondition status =
      dataset.putAndInsertString(DCM_Manufacturer, "slicegraft");
  if (status.good())
    status = dataset.putAndInsertString(DCM_ManufacturerModelName,
                                        FitText(info.software, 64).c_str());
  if (status.good())
    status = dataset.putAndInsertString(DCM_DeviceSerialNumber, "0");
  if (status.good())
    status = dataset.putAndInsertString(DCM_SoftwareVersions,
                                        FitText(info.version, 64).c_str());
  return status;
}

// Belongs after the object's writeDataset, as in WriteObjectDataset, so that its equipment values
// replace what the toolkit wrote.
OFCondition FinishNewDataset(const ReferenceFrame& ref,
                             const NewObjectInfo& info, DcmItem& dataset) {
  OFCondition status = DescribeEquipment(info, dataset);
  DcmDataset* source = ref.first->getDataset();
  // The text is cut to 16, the longest value a DICOM code string may have. Without a body part in
  // the reference the data set is left unchanged here.
  OFString body;
  if (status.good() &&
      source->findAndGetOFString(DCM_BodyPartExamined, body).good() &&
      !body.empty())
    status = dataset.putAndInsertString(DCM_BodyPartExamined,
                                        FitText(body.c_str(), 16).c_str());
  return status;
}

std::string FitText(const std::string& text, size_t limit) {
  // The limit counts bytes, not characters of a multi-byte encoding.
  std::string out = text.substr(0, limit);
  // A backslash would split the text into two values, so "a\b" becomes "a?b". The cast to unsigned
  // keeps bytes from 0x80 up, which a signed char would make negative and thus smaller than 0x20.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') c = '?';
  return out;
}

bool EncodeNewObject(const char* outDir, DcmFileFormat& file,
                     const NewObjectInfo& info, OutputFile& out,
                     std::string& reason) {
  DcmDataset* ds = file.getDataset();
  // A data set made in memory has no transfer syntax of its own yet: it
  // becomes Explicit VR Little Endian.
  ds->updateOriginalXfer();
  // EncodeNewDcmFile is given writable character buffers, hence the copies. The directory's copy
  // includes its terminator through the + 1; the series UID gets one pushed on.
  std::vector<char> dir(outDir, outDir + std::strlen(outDir) + 1);
  std::vector<char> series(info.seriesUID.begin(), info.seriesUID.end());
  series.push_back('\0');
  out = OutputFile();
  return EncodeNewDcmFile(dir.data(), &file, series.data(), 0, false,
                          info.sopUID.c_str(), out.path, out.bytes, reason);
}

std::string FailedText(const char* what, const OFCondition& status) {
  return std::string(what) + ": " + status.text();
}

}  // namespace dcmlib
