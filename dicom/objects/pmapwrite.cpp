// Real-valued volumes as DICOM Parametric Map objects (DCMTK's dcmpmap).
#include "dicom/objects/pmapwrite.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmfg/fgfracon.h"
#include "dcmtk/dcmfg/fgframeanatomy.h"
#include "dcmtk/dcmfg/fgparametricmapframetype.h"
#include "dcmtk/dcmfg/fgpixeltransform.h"
#include "dcmtk/dcmfg/fgrealworldvaluemapping.h"
#include "dcmtk/dcmpmap/dpmparametricmapiod.h"
#include "dicom/dcmlib.h"
#include "ovrel/ovrelvolume.h"

namespace dcmlib {

namespace {

// Unlike FitText, which alters a text to fit, this only tests, so that a user's option is refused
// instead of changed silently. An empty text passes; callers that need one test for it themselves.
bool PlainText(const std::string& text, size_t limit) {
  if (text.size() > limit) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// The UCUM code and its meaning.
void SplitUnits(const std::string& units, std::string& code,
                std::string& meaning) {
  // "ms^milliseconds" gives "ms" and "milliseconds". Without a caret, or with nothing after it,
  // the code doubles as its meaning, except that "1" reads "no units". Only the first caret
  // separates; later ones stay in the meaning.
  const size_t caret = units.find('^');
  code = units.substr(0, caret);
  meaning = caret == std::string::npos ? "" : units.substr(caret + 1);
  if (meaning.empty()) meaning = code == "1" ? "no units" : code;
}

// The values of the volume as pixels of type T; false, with the reason,
// for a finite value that T does not hold exactly.
template <typename T>
bool CheckValues(const Volume& v, long& notFinite, double& lo, double& hi,
                 std::string& reason) {
  // Widened before multiplying, so that large volumes do not overflow int.
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  const size_t n = plane * v.nz;
  // Marks that a finite value was seen, so lo and hi start from real data and not from 0: the
  // values 5 and 7 give 5 to 7. A volume without finite values keeps 0 to 0.
  bool any = false;
  notFinite = 0;
  lo = hi = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = v.data[i];
    if (!std::isfinite(d)) {
      // NaN and infinities are counted but not refused. They stay out of the range, and AddFrames
      // writes them as they are.
      ++notFinite;
      continue;
    }
    // The range first: converting a value beyond it would be undefined.
    if (std::fabs(d) > std::numeric_limits<T>::max() ||
        static_cast<double>(static_cast<T>(d)) != d) {
      char text[300];
      // Column and row count from 0, the slice from 1. With nx = 4 and ny = 3, i = 17 is column 1,
      // row 1 of slice 2.
      std::snprintf(text, sizeof text,
                    "the voxel at column %zu, row %zu of slice %zu holds "
                    "%.17g, which a 32-bit float cannot hold exactly; "
                    "--pmap-float64 writes 64-bit float pixels",
                    i % v.nx, i % plane / v.nx, i / plane + 1, d);
      reason = text;
      return false;
    }
    if (!any || d < lo) lo = d;
    if (!any || d > hi) hi = d;
    any = true;
  }
  return true;
}

// The shared groups that describe the values: the frame type and the
// Real World Value Mapping (identity over the finite values).
OFCondition ValueGroups(const PmapOptions& o, const ReferenceFrame& ref,
                        double lo, double hi,
                        std::vector<std::unique_ptr<FGBase>>& shared) {
  // The four groups are held locally and handed to `shared` only at the end, so a failure on the
  // way appends none of them.
  std::unique_ptr<FGParametricMapFrameType> type(new FGParametricMapFrameType);
  OFCondition status = type->setFrameType("DERIVED\\PRIMARY\\VOLUME\\NONE");
  if (status.bad()) return status;
  std::unique_ptr<FGRealWorldValueMapping> mapping(new FGRealWorldValueMapping);
  std::unique_ptr<FGRealWorldValueMapping::RWVMItem> item(
      new FGRealWorldValueMapping::RWVMItem);
  std::string code, meaning;
  SplitUnits(o.units, code, meaning);
  // CheckValues supplies lo and hi, so the mapping covers just the finite values present. With
  // intercept 0 and slope 1 a stored 3.5 means 3.5 of the unit.
  status = item->setDoubleFloatRealWorldValueFirstValueMapped(lo);
  if (status.good())
    status = item->setDoubleFloatRealWorldValueLastValueMapped(hi);
  if (status.good()) status = item->setRealWorldValueIntercept(0);
  if (status.good()) status = item->setRealWorldValueSlope(1);
  if (status.good()) status = item->setLUTLabel(o.label.c_str());
  if (status.good())
    status = item->setLUTExplanation(
        (o.explanation.empty() ? o.label : o.explanation).c_str());
  if (status.good())
    status = item->getMeasurementUnitsCode().set(code.c_str(), "UCUM",
                                                 meaning.c_str());
  if (status.bad()) return status;
  // From here the mapping owns the item. Releasing it only after the status check lets the
  // unique_ptr free it on an earlier return.
  mapping->getRealWorldValueMapping().push_back(item.release());
  // The stored values are the real values.
  std::unique_ptr<FGPixelValueTransformation> identity(
      new FGPixelValueTransformation);
  identity->setFGType(FGPixelValueTransformation::E_PixelValTrans_Identity);
  std::unique_ptr<FGFrameAnatomy> anatomy(new FGFrameAnatomy);
  // Frame Anatomy needs a laterality, so a reference without a usable one is given "U", unpaired.
  const std::string laterality = ReferenceLaterality(ref);
  status = anatomy->setLaterality(FGFrameAnatomy::str2Laterality(
      laterality.empty() ? "U" : laterality.c_str()));
  // The region is the same general code for any reference; a Body Part Examined is copied
  // separately by FinishNewDataset.
  if (status.good())
    status = anatomy->getAnatomy().getAnatomicRegion().set("38266002", "SCT",
                                                           "Entire body");
  if (status.bad()) return status;
  shared.emplace_back(type.release());
  shared.emplace_back(mapping.release());
  shared.emplace_back(identity.release());
  shared.emplace_back(anatomy.release());
  return EC_Normal;
}

// Adds one frame per plane, as pixels of type T.
template <typename T>
bool AddFrames(DPMParametricMapIOD& map, const Volume& v,
               const ReferenceFrame& ref, const std::string& description,
               PmapResult& result, std::string& reason) {
  // `typed` points into this local variant, so the variant has to live as long as the frames are
  // being added.
  DPMParametricMapIOD::FramesType frames = map.getFrames();
  DPMParametricMapIOD::Frames<T>* typed =
      OFget<DPMParametricMapIOD::Frames<T>>(&frames);
  // Null when T is not the pixel type the object was created with. MakeParametricMap picks both
  // from options.float64, and the two choices must stay in step.
  if (!typed) {
    reason = "the Parametric Map object has no frames of the pixel type";
    return false;
  }
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  std::vector<T> pixels(plane);
  const CodeSequenceMacro derivation("110001", "DCM", "Image Processing");
  for (int z = 0; z < v.nz; ++z) {
    const double* src = v.data + plane * z;
    // CheckValues ran with the same T, so this conversion changes no finite value.
    for (size_t i = 0; i < plane; ++i) pixels[i] = static_cast<T>(src[i]);
    std::vector<std::unique_ptr<FGBase>> groups;
    if (!MakePlaneGroups(ref, z, derivation, description, groups, reason))
      return false;
    std::unique_ptr<FGFrameContent> content(new FGFrameContent);
    // Values count from 1, and 0 selects the first dimension index, the Image Position registered
    // by MakeParametricMap. Plane 0 gets 1, plane 1 gets 2, following the order of the reference
    // slices.
    OFCondition status = content->setDimensionIndexValues(z + 1, 0);
    groups.emplace_back(content.release());
    // Holds borrowed pointers only; `groups` keeps ownership and frees the groups at the end of
    // each pass.
    OFVector<FGBase*> perFrame;
    for (const auto& g : groups) perFrame.push_back(g.get());
    if (status.good()) status = typed->addFrame(pixels.data(), plane, perFrame);
    if (status.bad()) {
      reason = "cannot add the frame of slice " + std::to_string(z + 1) + ": " +
               status.text();
      return false;
    }
    ++result.frames;
  }
  return true;
}

}  // namespace

// An empty result means the options are good. "^none" is refused because its code is empty. An
// empty explanation is allowed, since ValueGroups then uses the label in its place.
std::string CheckPmapOptions(const PmapOptions& o) {
  std::string code, meaning;
  SplitUnits(o.units, code, meaning);
  if (code.empty() || !PlainText(code, 16) || !PlainText(meaning, 64))
    return "--pmap-units takes a UCUM code of at most 16 characters (\"ms\", "
           "\"mm2/s\", \"1\" for no units), optionally followed by ^ and its "
           "meaning (at most 64 characters), without backslash or control "
           "characters";
  if (o.label.empty() || !PlainText(o.label, 16))
    return "--pmap-label takes a label of 1 to 16 characters without "
           "backslash or control characters";
  if (!PlainText(o.explanation, 64))
    return "the explanation of the values must have at most 64 characters, "
           "without backslash or control characters";
  return "";
}

// Checks that need only memory come first, so bad options or values are reported before any slice
// file is read. After that the object is created, given its hierarchy, series and shared groups,
// then its frames, and encoded last.
bool MakeParametricMap(const char* outDir, OvrelArray<DcmFileFormat*>& frame,
                       const Volume& v, const PmapOptions& options,
                       const NewObjectInfo& info, PmapResult& result,
                       OutputFile& out, std::string& reason) {
  // Has to stay a named local: it silences the toolkit until the function returns, by whichever
  // path.
  QuietIodModules quiet;
  result = PmapResult();
  reason = CheckPmapOptions(options);
  if (!reason.empty()) return false;
  // DICOM stores Rows and Columns as 16-bit unsigned numbers.
  if (v.nx > 65535 || v.ny > 65535) {
    reason = "the planes are larger than 65535 pixels along a side";
    return false;
  }
  double lo = 0, hi = 0;
  const bool valid =
      options.float64
          ? CheckValues<Float64>(v, result.notFinite, lo, hi, reason)
          : CheckValues<Float32>(v, result.notFinite, lo, hi, reason);
  if (!valid) return false;
  ReferenceFrame ref;
  // The volume's nx is the number of columns and ny the number of rows; the create calls below
  // take them the other way round, rows first.
  if (!ReadReferenceFrame(frame, v.nz, v.nx, v.ny, ref, reason)) return false;

  OFString modality;
  ref.first->getDataset()->findAndGetOFString(DCM_Modality, modality);
  // "OT" is DICOM's modality code for "other".
  if (modality.empty()) modality = "OT";
  const IODEnhGeneralEquipmentModule::EquipmentInfo equipment(
      info.software.c_str(), info.software.c_str(), "0", info.version.c_str());
  const ContentIdentificationMacro content(
      "1", "PARAMETRIC_MAP", FitText(info.contentDescription, 64).c_str(), "");
  const std::string seriesNumber =
      NewSeriesNumber(ref, info, NewObjectKind::kParametricMap);
  OFvariant<OFCondition, DPMParametricMapIOD> made =
      options.float64
          ? DPMParametricMapIOD::create<IODDoubleFloatingPointImagePixelModule>(
                modality, seriesNumber.c_str(), "1", v.ny, v.nx, equipment,
                content, "VOLUME", "NONE", DPMTypes::CQ_RESEARCH)
          : DPMParametricMapIOD::create<IODFloatingPointImagePixelModule>(
                modality, seriesNumber.c_str(), "1", v.ny, v.nx, equipment,
                content, "VOLUME", "NONE", DPMTypes::CQ_RESEARCH);
  // The variant holds either the object or the condition that explains its absence, so the failure
  // branch can read the condition without a test. `map` points into `made`, which must outlive it.
  DPMParametricMapIOD* map = OFget<DPMParametricMapIOD>(&made);
  if (!map) {
    reason = FailedText("cannot make the Parametric Map object",
                        *OFget<OFCondition>(&made));
    return false;
  }
  // The flags take over patient, study and frame of reference but not the series, because the map
  // forms a new one. SetNewSeries follows, so that a given patient name wins over the imported
  // one.
  OFCondition status = map->importHierarchy(*ref.first->getDataset(), OFTrue,
                                            OFTrue, OFTrue, OFFalse);
  if (status.bad()) {
    reason = FailedText(
        "cannot take patient, study and frame of reference from "
        "the first reference slice",
        status);
    return false;
  }
  IODGeneralSeriesModule& series = map->getSeries();
  status = SetNewSeries(series, map->getPatient(), ref, info,
                        NewObjectKind::kParametricMap, "Parametric map");
  if (status.good())
    status = map->setRecognizableVisualFeatures(DPMTypes::RVF_YES);
  std::vector<std::unique_ptr<FGBase>> shared;
  if (status.good()) status = SharedGeometry(ref, shared);
  if (status.good()) status = ValueGroups(options, ref, lo, hi, shared);
  // Once a step has failed, the remaining groups are passed over and the first bad status reaches
  // the check below.
  for (const auto& group : shared)
    if (status.good()) status = map->addForAllFrames(*group);
  // A fresh UID for the organization of this object's single dimension, the position of the plane.
  char dimensionUID[100];
  GenerateUID(dimensionUID);
  if (status.good())
    status = map->getIODMultiframeDimensionModule().addDimensionIndex(
        DCM_ImagePositionPatient, dimensionUID, DCM_PlanePositionSequence,
        "ImagePositionPatient");
  if (status.bad()) {
    reason =
        FailedText("cannot set the series, geometry and value mapping", status);
    return false;
  }
  const std::string description =
      "Values of " + info.contentDescription + " as a parametric map";
  // On failure result.frames tells how many frames had been added, as AddFrames counts each one
  // after it succeeds.
  if (!(options.float64
            ? AddFrames<Float64>(*map, v, ref, description, result, reason)
            : AddFrames<Float32>(*map, v, ref, description, result, reason)))
    return false;
  // Each plane has its own source slice, so the whole range 0 to nz - 1 is listed as references.
  std::vector<int> planes;
  for (int z = 0; z < v.nz; ++z) planes.push_back(z);
  if (!EncodeObject(*map, ref, planes, "Parametric Map", outDir, info, out,
                    reason))
    return false;
  // Set only on success; after a failure past the reset above it stays at its default.
  result.path = out.path;
  return true;
}

}  // namespace dcmlib
