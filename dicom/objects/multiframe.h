// What the Segmentation and Parametric Map writers share: the reference
// slices a multi-frame object is laid on, its functional groups of plane
// geometry and derivation, its references, and the encoding of the object
// as a new file.
#ifndef DICOM_MULTIFRAME_H
#define DICOM_MULTIFRAME_H

#include <memory>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmiod/modgeneralseries.h"
#include "dcmtk/dcmiod/modpatient.h"
#include "dcmtk/ofstd/ofcond.h"
#include "dicom/emit.h"
#include "ovrel/OvrelArray.h"

class CodeSequenceMacro;
class FGBase;
class IODCommonInstanceReferenceModule;

namespace dcmlib {

// While it lives, DCMTK's IOD modules print nothing: their notes on
// objects being built would break the command's own messages, and every
// failure comes back as a condition that the writers report.
class QuietIodModules {
 public:
  QuietIodModules();
  ~QuietIodModules();
  QuietIodModules(const QuietIodModules&) = delete;
  QuietIodModules& operator=(const QuietIodModules&) = delete;

 private:
  std::vector<int> saved_;
};

// What the caller decides about a new object: its UIDs (made with
// GenerateUID) and the series attributes it is given.
struct NewObjectInfo {
  std::string seriesUID;
  std::string sopUID;
  std::string seriesNumber;       // "" : the reference's plus the kind's offset
  std::string seriesDescription;  // "" : the writer's default
  std::string patientName;        // "" : the reference's
  std::string contentDescription;
  std::string software = "slicegraft";
  std::string version;  // the creating software's version
};

// One reference slice: who it is and where its first pixel lies.
struct ReferenceSlice {
  std::string sopClassUID, sopInstanceUID;
  std::string position[3];  // Image Position (Patient), as written
};

// The slices of a reference frame that a volume lies on (plane z on slice
// z), their shared geometry and the first slice's whole data set, from
// which patient, study and frame of reference are taken.
struct ReferenceFrame {
  std::vector<ReferenceSlice> slices;
  std::string orientation[6];  // Image Orientation (Patient)
  std::string spacing;         // Pixel Spacing, "row\column"
  std::string thickness;       // Slice Thickness, "" when absent
  std::string studyUID, seriesUID, patientID, seriesNumber;
  int rows = 0, columns = 0;
  std::unique_ptr<DcmFileFormat> first;
};

// Reads the first `planes` slices of a frame (objects loaded by the series
// loader, or whole data sets).  Every slice must have the volume's size
// (columns x rows), an Image Position, the first slice's Image Orientation
// and Pixel Spacing, and SOP Class and Instance UIDs.  False, with the
// reason naming the file, otherwise.
bool ReadReferenceFrame(OvrelArray<DcmFileFormat*>& frame, int planes,
                        int columns, int rows, ReferenceFrame& ref,
                        std::string& reason);

// The functional groups shared by every frame: plane orientation and pixel
// measures.
OFCondition SharedGeometry(const ReferenceFrame& ref,
                           std::vector<std::unique_ptr<FGBase>>& shared);

// The per-frame groups of plane z: its Plane Position and a Derivation
// Image item naming the reference slice as its source, with the given
// derivation code.  `dimension` receives the Frame Content group whose
// Dimension Index Values the caller sets.
bool MakePlaneGroups(const ReferenceFrame& ref, int z,
                     const CodeSequenceMacro& derivation,
                     const std::string& description,
                     std::vector<std::unique_ptr<FGBase>>& groups,
                     std::string& reason);

// Referenced Series Sequence: the given reference slices, all of the
// reference's series.
OFCondition AddReferencedSlices(const ReferenceFrame& ref,
                                const std::vector<int>& planes,
                                const std::string& studyUID,
                                IODCommonInstanceReferenceModule& module);

// What follows the reference's Series Number in the default Series Number
// of each kind of new object, so that the objects made on one reference
// never share a series number: a Segmentation + 1000, a Parametric Map
// + 1001, an RT Structure Set + 1002.
enum class NewObjectKind { kSegmentation, kParametricMap, kRtStructureSet };
int SeriesNumberOffset(NewObjectKind kind);

// The Series Number of a new object: the one given, else the reference's
// plus the offset of its kind (the offset alone when the reference has no
// Series Number that is a whole number from 0 to 2000000000).
std::string NewSeriesNumber(const ReferenceFrame& ref,
                            const NewObjectInfo& info, NewObjectKind kind);

// A NewObjectInfo with a new Series and SOP Instance UID, the rest default.
NewObjectInfo NewObjectInfoWithUIDs();

// Sets the series and patient of a new object: its Series Number
// (NewSeriesNumber), its Series Description (info's, else
// `defaultDescription`, cut to 64 characters) and, when info names one, the
// Patient's Name.
OFCondition SetNewSeries(IODGeneralSeriesModule& series,
                         IODPatientModule& patient, const ReferenceFrame& ref,
                         const NewObjectInfo& info, NewObjectKind kind,
                         const char* defaultDescription);

// The equipment of a new object is this program: Manufacturer
// "slicegraft", Manufacturer's Model Name and Software Versions from info,
// Device Serial Number "0", with no institution or station of the
// reference's scanner left.
OFCondition DescribeEquipment(const NewObjectInfo& info, DcmItem& dataset);

// The last touches every new image object's data set gets once the toolkit
// has written it: DescribeEquipment, and Body Part Examined is the first
// reference slice's, when it has one.  The writers state the reference's
// laterality (ReferenceLaterality) where their objects carry it per image or
// per frame, which leaves the series' Laterality out.
OFCondition FinishNewDataset(const ReferenceFrame& ref,
                             const NewObjectInfo& info, DcmItem& dataset);

// The Laterality of the reference ("R", "L", "B" or "U" from Laterality or
// Image Laterality), "" when it has none of these.
std::string ReferenceLaterality(const ReferenceFrame& ref);

// A text cut to at most `limit` characters, control characters and
// backslashes shown as '?', so that it fits a one-valued string attribute.
std::string FitText(const std::string& text, size_t limit);

// Encodes an object (its data set filled by the writer) as the new file
// "<outDir>/000_<sopUID>.dcm" (Explicit VR Little Endian), stamped with the
// info's series and instance UIDs, into `out` for EmitFile.
bool EncodeNewObject(const char* outDir, DcmFileFormat& file,
                     const NewObjectInfo& info, OutputFile& out,
                     std::string& reason);

// "what: condition text", the reason the writers give for a failed call.
std::string FailedText(const char* what, const OFCondition& status);

// The object (a DCMTK IOD) lists the reference slices of `planes` as
// Referenced Series and is written into the data set of `file`, which
// FinishNewDataset completes; `what` names the object in the reason.
template <class Object>
bool WriteObjectDataset(Object& object, const ReferenceFrame& ref,
                        const std::vector<int>& planes, const char* what,
                        const NewObjectInfo& info, DcmFileFormat& file,
                        std::string& reason) {
  OFCondition status = AddReferencedSlices(ref, planes, ref.studyUID,
                                           object.getCommonInstanceReference());
  if (status.good()) status = object.writeDataset(*file.getDataset());
  if (status.good()) status = FinishNewDataset(ref, info, *file.getDataset());
  if (status.bad()) {
    reason = FailedText(
        (std::string("cannot make the ") + what + " data set").c_str(), status);
    return false;
  }
  return true;
}

// WriteObjectDataset, then EncodeNewObject.
template <class Object>
bool EncodeObject(Object& object, const ReferenceFrame& ref,
                  const std::vector<int>& planes, const char* what,
                  const char* outDir, const NewObjectInfo& info,
                  OutputFile& out, std::string& reason) {
  DcmFileFormat file;
  return WriteObjectDataset(object, ref, planes, what, info, file, reason) &&
         EncodeNewObject(outDir, file, info, out, reason);
}

}  // namespace dcmlib

#endif  // DICOM_MULTIFRAME_H
