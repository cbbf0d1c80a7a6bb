// Label volumes as DICOM RT Structure Sets: contours traced by OpenCV's
// findContours, the object checked and written by DCMTK's dcmrt.
#include "dicom/objects/rtstructwrite.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmrt/drtstrct.h"
#include "dicom/dcmlib.h"
#include "ovrel/ovrelvolume.h"

namespace dcmlib {

// Doubling the grid is what makes each outline a real polygon: a lone pixel becomes a 2 x 2 block
// traced as four corners, and a line one pixel wide becomes two wide, where tracing the mask
// itself would give a single point or a path running back over itself. A mask without set pixels
// gives an empty list.
std::vector<PixelContour> TraceContours(const unsigned char* mask, int columns,
                                        int rows) {
  // Every pixel becomes 2 x 2 pixels of a grid with a border of zeros:
  // findContours follows the centres of the boundary pixels of that grid,
  // which lie a quarter of a pixel from the boundary pixels' centres,
  // outwards around a part and inwards around a hole.
  cv::Mat grid = cv::Mat::zeros(2 * rows + 2, 2 * columns + 2, CV_8UC1);
  // Pixel c fills grid columns 2c + 1 and 2c + 2, and rows work the same way. The last pixel
  // therefore ends at grid column 2 * columns, which leaves index 0 and index 2 * columns + 1 as
  // the zero border.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      if (mask[static_cast<size_t>(r) * columns + c]) {
        grid.at<unsigned char>(1 + 2 * r, 1 + 2 * c) = 1;
        grid.at<unsigned char>(1 + 2 * r, 2 + 2 * c) = 1;
        grid.at<unsigned char>(2 + 2 * r, 1 + 2 * c) = 1;
        grid.at<unsigned char>(2 + 2 * r, 2 + 2 * c) = 1;
      }
  std::vector<std::vector<cv::Point>> traced;
  std::vector<cv::Vec4i> hierarchy;
  // RETR_CCOMP returns hole boundaries next to outer ones in one flat list. The hierarchy is
  // received but not used, since even-odd filling needs no nesting information.
  // CHAIN_APPROX_SIMPLE keeps just the end points of straight runs, so a long edge adds few points
  // to the Contour Data.
  cv::findContours(grid, traced, hierarchy, cv::RETR_CCOMP,
                   cv::CHAIN_APPROX_SIMPLE);
  std::vector<PixelContour> contours;
  for (const auto& points : traced) {
    PixelContour contour;
    // Undoes the doubling: the block of pixel c is centred on grid position 2c + 1.5. Pixel 0
    // covers grid columns 1 and 2, which become -0.25 and 0.25. Around a hole at pixel 1 the
    // traced points are the neighbours' grid columns 2 and 5, which become 0.25 and 1.75 and so
    // enclose the hole's centre at 1.
    for (const cv::Point& p : points)
      contour.emplace_back((p.x - 1.5) / 2, (p.y - 1.5) / 2);
    contours.push_back(std::move(contour));
  }
  return contours;
}

namespace {

// Detached Study Management, the SOP class the RT Referenced Study
// Sequence names a study by.
const char* const kStudyClass = "1.2.840.10008.3.1.2.3.1";

// Nine significant digits keep a coordinate within the 16 characters of a DICOM Decimal String:
// -1.23456789e-05 takes 15. The comparison with 0 turns a negative zero into a plain "0" instead
// of "-0".
std::string Decimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v == 0 ? 0.0 : v);
  return text;
}

// Copies all values of a tag, backslashes included. A tag that is absent or unreadable in `from`
// counts as empty: with `always` it is still written, with no value, as DICOM asks of type 2
// attributes; without it the tag is left out and that is no error.
OFCondition Copy(DcmItem& from, DcmItem& to, const DcmTagKey& tag,
                 bool always) {
  OFString value;
  if (from.findAndGetOFStringArray(tag, value).bad()) value.clear();
  if (value.empty() && !always) return EC_Normal;
  return to.putAndInsertOFStringArray(tag, value);
}

// The reference image an item names (Referenced SOP Class and Instance
// UID): a slice of the structure set's frame, or the slice a contour lies on.
OFCondition NameImage(DcmItem& item, const ReferenceSlice& slice) {
  OFCondition status = item.putAndInsertString(DCM_ReferencedSOPClassUID,
                                               slice.sopClassUID.c_str());
  if (status.good())
    status = item.putAndInsertString(DCM_ReferencedSOPInstanceUID,
                                     slice.sopInstanceUID.c_str());
  return status;
}

// Patient, study and series of the new object.
OFCondition HeaderOf(const ReferenceFrame& ref, const NewObjectInfo& info,
                     DcmItem& ds) {
  // Each step below runs only while `status` is good, so the first failure is the one returned and
  // nothing after it is written.
  DcmItem& first = *ref.first->getDataset();
  OFCondition status =
      ds.putAndInsertString(DCM_SOPClassUID, UID_RTStructureSetStorage);
  if (status.good())
    status = ds.putAndInsertString(DCM_SOPInstanceUID, info.sopUID.c_str());
  if (status.good())
    status =
        ds.putAndInsertString(DCM_SeriesInstanceUID, info.seriesUID.c_str());
  // The character set comes along because the names and descriptions copied from the slice are
  // encoded in it. Both tags are left out when the slice lacks them.
  for (const DcmTagKey& tag : {DCM_SpecificCharacterSet, DCM_StudyDescription})
    if (status.good()) status = Copy(first, ds, tag, false);
  for (const DcmTagKey& tag :
       {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex,
        DCM_StudyInstanceUID, DCM_StudyDate, DCM_StudyTime,
        DCM_ReferringPhysicianName, DCM_StudyID, DCM_AccessionNumber})
    if (status.good()) status = Copy(first, ds, tag, true);
  // Must follow the copying above: a name given in `info` replaces the one just taken from the
  // slice, while an empty one leaves the slice's name in place.
  if (status.good() && !info.patientName.empty())
    status = ds.putAndInsertString(DCM_PatientName, info.patientName.c_str());
  if (status.good()) status = ds.putAndInsertString(DCM_Modality, "RTSTRUCT");
  if (status.good())
    status = ds.putAndInsertString(
        DCM_SeriesNumber,
        NewSeriesNumber(ref, info, NewObjectKind::kRtStructureSet).c_str());
  if (status.good())
    status = ds.putAndInsertString(
        DCM_SeriesDescription,
        FitText(info.seriesDescription.empty() ? "RT Structure Set"
                                               : info.seriesDescription,
                64)
            .c_str());
  // Present but empty: the attribute is required, its value may be unknown.
  if (status.good()) status = ds.putAndInsertString(DCM_OperatorsName, "");
  if (status.good()) status = DescribeEquipment(info, ds);
  // The clock is read once, so the structure set's date and time agree with the instance creation
  // date and time written below.
  OFString date, time;
  DcmDate::getCurrentDate(date);
  DcmTime::getCurrentTime(time);
  if (status.good())
    status = ds.putAndInsertString(DCM_StructureSetLabel, "Labels");
  if (status.good())
    status = ds.putAndInsertString(
        DCM_StructureSetName, FitText(info.contentDescription, 64).c_str());
  if (status.good())
    status = ds.putAndInsertOFStringArray(DCM_StructureSetDate, date);
  if (status.good())
    status = ds.putAndInsertOFStringArray(DCM_StructureSetTime, time);
  if (status.good())
    status = ds.putAndInsertOFStringArray(DCM_InstanceCreationDate, date);
  if (status.good())
    status = ds.putAndInsertOFStringArray(DCM_InstanceCreationTime, time);
  if (status.good()) status = ds.putAndInsertString(DCM_InstanceNumber, "1");
  return status;
}

// Referenced Frame of Reference Sequence: the frame of reference, the
// study, the series and every slice of it.
OFCondition ReferencesOf(const ReferenceFrame& ref, const std::string& frameUID,
                         DcmItem& ds) {
  DcmItem* frameItem = nullptr;
  DcmItem* study = nullptr;
  DcmItem* series = nullptr;
  // Item number 0 finds the first item or creates it, which suits sequences that hold one item
  // here; -2, used for the slices below, appends a new item at each call. The returned pointers
  // point into `ds`, which owns the items.
  OFCondition status = ds.findOrCreateSequenceItem(
      DCM_ReferencedFrameOfReferenceSequence, frameItem, 0);
  if (status.good())
    status = frameItem->putAndInsertString(DCM_FrameOfReferenceUID,
                                           frameUID.c_str());
  if (status.good())
    status = frameItem->findOrCreateSequenceItem(DCM_RTReferencedStudySequence,
                                                 study, 0);
  if (status.good())
    status = study->putAndInsertString(DCM_ReferencedSOPClassUID, kStudyClass);
  if (status.good())
    status = study->putAndInsertString(DCM_ReferencedSOPInstanceUID,
                                       ref.studyUID.c_str());
  if (status.good())
    status = study->findOrCreateSequenceItem(DCM_RTReferencedSeriesSequence,
                                             series, 0);
  if (status.good())
    status = series->putAndInsertString(DCM_SeriesInstanceUID,
                                        ref.seriesUID.c_str());
  // Lists the slices whether or not a contour lies on them; the slice of a single contour is named
  // again in AddContour.
  for (size_t z = 0; z < ref.slices.size() && status.good(); ++z) {
    DcmItem* image = nullptr;
    status =
        series->findOrCreateSequenceItem(DCM_ContourImageSequence, image, -2);
    if (status.good()) status = NameImage(*image, ref.slices[z]);
  }
  return status;
}

// The Structure Set ROI, ROI Contour (without contours) and RT ROI
// Observations items of ROI `number`.
OFCondition DescribeRoi(const SegmentEntry& e, int number,
                        const std::string& frameUID, DcmItem& ds,
                        DcmItem*& contourItem) {
  // The same number goes into ROI Number, both Referenced ROI Numbers and Observation Number. It
  // is what ties the three separate items together, so they must change as one.
  const std::string n = std::to_string(number);
  DcmItem* roi = nullptr;
  DcmItem* observation = nullptr;
  OFCondition status =
      ds.findOrCreateSequenceItem(DCM_StructureSetROISequence, roi, -2);
  if (status.good()) status = roi->putAndInsertString(DCM_ROINumber, n.c_str());
  if (status.good())
    status = roi->putAndInsertString(DCM_ReferencedFrameOfReferenceUID,
                                     frameUID.c_str());
  if (status.good())
    status = roi->putAndInsertString(DCM_ROIName, e.name.c_str());
  // Keeps the voxel value, which cannot be read from the ROI number: labels 2 and 7 alone become
  // ROIs 1 and 2.
  if (status.good())
    status = roi->putAndInsertString(
        DCM_ROIDescription, ("Label value " + std::to_string(e.label)).c_str());
  // Only the exact text "MANUAL" counts as manual. Another algorithm, such as "gfc", is written as
  // AUTOMATIC, with its text in the generation description.
  if (status.good())
    status = roi->putAndInsertString(
        DCM_ROIGenerationAlgorithm,
        e.algorithm == "MANUAL" ? "MANUAL" : "AUTOMATIC");
  if (status.good() && e.algorithm != "MANUAL")
    status = roi->putAndInsertString(DCM_ROIGenerationDescription,
                                     e.algorithm.c_str());
  // This item is handed back through `contourItem` for AddContour to fill. It belongs to `ds`, and
  // it is set only if the steps before it succeeded, so the caller must check the status before
  // using it.
  if (status.good())
    status =
        ds.findOrCreateSequenceItem(DCM_ROIContourSequence, contourItem, -2);
  if (status.good())
    status =
        contourItem->putAndInsertString(DCM_ReferencedROINumber, n.c_str());
  // Three values joined by backslashes, as in 0\0\255 for blue. Without a colour the attribute is
  // left out.
  if (status.good() && e.hasColour) {
    const std::string rgb = std::to_string(e.rgb[0]) + "\\" +
                            std::to_string(e.rgb[1]) + "\\" +
                            std::to_string(e.rgb[2]);
    status = contourItem->putAndInsertString(DCM_ROIDisplayColor, rgb.c_str());
  }
  if (status.good())
    status = ds.findOrCreateSequenceItem(DCM_RTROIObservationsSequence,
                                         observation, -2);
  if (status.good())
    status = observation->putAndInsertString(DCM_ObservationNumber, n.c_str());
  if (status.good())
    status =
        observation->putAndInsertString(DCM_ReferencedROINumber, n.c_str());
  if (status.good())
    status = observation->putAndInsertString(DCM_RTROIInterpretedType, "");
  if (status.good())
    status = observation->putAndInsertString(DCM_ROIInterpreter, "");
  // Only the entry's type is coded here; its category is not written to the structure set.
  DcmItem* code = nullptr;
  if (status.good())
    status = observation->findOrCreateSequenceItem(
        DCM_RTROIIdentificationCodeSequence, code, 0);
  if (status.good())
    status = code->putAndInsertString(DCM_CodeValue, e.type.value.c_str());
  if (status.good())
    status = code->putAndInsertString(DCM_CodingSchemeDesignator,
                                      e.type.scheme.c_str());
  if (status.good())
    status = code->putAndInsertString(DCM_CodeMeaning, e.type.meaning.c_str());
  return status;
}

// One contour on slice z, from pixel to patient coordinates.
OFCondition AddContour(const ReferenceFrame& ref, int z,
                       const PixelContour& contour, long number,
                       DcmItem& contourItem) {
  // `row` points the way the column index grows and `column` the way the row index grows. `z` must
  // be a valid index into ref.slices.
  double row[3], column[3], origin[3], spacing[2];
  for (int a = 0; a < 3; ++a) {
    row[a] = std::strtod(ref.orientation[a].c_str(), nullptr);
    column[a] = std::strtod(ref.orientation[3 + a].c_str(), nullptr);
    origin[a] = std::strtod(ref.slices[z].position[a].c_str(), nullptr);
  }
  // Pixel Spacing is the spacing between rows, then between columns.
  spacing[0] = std::strtod(ref.spacing.c_str(), nullptr);
  // Without a backslash, find returns npos and npos + 1 wraps to 0, so the whole text is read
  // again and both spacings are equal.
  spacing[1] = std::strtod(
      ref.spacing.substr(ref.spacing.find('\\') + 1).c_str(), nullptr);
  std::string data;
  for (const auto& p : contour)
    for (int a = 0; a < 3; ++a) {
      if (!data.empty()) data += '\\';
      // The x of a point steps along `row` by the spacing between columns, its y along `column` by
      // the spacing between rows. With Pixel Spacing 0.5\2, the point (3, 4) lies 6 mm along `row`
      // and 2 mm along `column` from the slice's origin. Swapping the spacings would go unnoticed
      // on square pixels.
      data += Decimal(origin[a] + row[a] * spacing[1] * p.first +
                      column[a] * spacing[0] * p.second);
    }
  DcmItem* item = nullptr;
  DcmItem* image = nullptr;
  OFCondition status =
      contourItem.findOrCreateSequenceItem(DCM_ContourSequence, item, -2);
  if (status.good())
    status = item->findOrCreateSequenceItem(DCM_ContourImageSequence, image, 0);
  if (status.good()) status = NameImage(*image, ref.slices[z]);
  if (status.good())
    status =
        item->putAndInsertString(DCM_ContourGeometricType, "CLOSED_PLANAR");
  if (status.good())
    status = item->putAndInsertString(DCM_NumberOfContourPoints,
                                      std::to_string(contour.size()).c_str());
  if (status.good())
    status = item->putAndInsertString(DCM_ContourNumber,
                                      std::to_string(number).c_str());
  if (status.good())
    status = item->putAndInsertOFStringArray(DCM_ContourData, data.c_str());
  return status;
}

}  // namespace

bool MakeRtStructureSet(const char* outDir, OvrelArray<DcmFileFormat*>& frame,
                        const Volume& v, const std::vector<SegmentEntry>& table,
                        const NewObjectInfo& info, RtResult& result,
                        OutputFile& out, std::string& reason) {
  QuietIodModules quiet;
  // Clears what an earlier call left. After a failure the contour count may be partly advanced,
  // but `path` stays empty, as it is set last.
  result = RtResult();
  std::vector<long> labels;
  // Success guarantees at least one label, in ascending order, and voxels that are whole numbers,
  // which the exact comparison in the mask loop relies on.
  if (!FindLabels(v, labels, reason)) return false;
  ReferenceFrame ref;
  if (!ReadReferenceFrame(frame, v.nz, v.nx, v.ny, ref, reason)) return false;
  OFString frameUID;
  ref.first->getDataset()->findAndGetOFString(DCM_FrameOfReferenceUID,
                                              frameUID);
  if (frameUID.empty()) {
    reason = std::string(SourcePath(frame[0])) +
             ": the slice has no Frame of Reference UID, which the contours "
             "need";
    return false;
  }
  DcmFileFormat made;
  DcmDataset& ds = *made.getDataset();
  OFCondition status = HeaderOf(ref, info, ds);
  if (status.good()) status = ReferencesOf(ref, frameUID.c_str(), ds);
  if (status.bad()) {
    reason = FailedText("cannot make the RT Structure Set", status);
    return false;
  }
  // If the table describes a label twice, the later entry wins. Entries for labels absent from the
  // volume are never looked up, so they make no ROI.
  std::map<long, SegmentEntry> described;
  for (const SegmentEntry& e : table) described[e.label] = e;
  const size_t plane = static_cast<size_t>(v.nx) * v.ny;
  std::vector<unsigned char> mask(plane);
  for (size_t k = 0; k < labels.size(); ++k) {
    const auto found = described.find(labels[k]);
    const SegmentEntry entry =
        found != described.end() ? found->second : DefaultSegment(labels[k]);
    DcmItem* contourItem = nullptr;
    status = DescribeRoi(entry, static_cast<int>(k + 1), frameUID.c_str(), ds,
                         contourItem);
    const double label = static_cast<double>(labels[k]);
    // The status test also guards `contourItem`, which may still be null if DescribeRoi failed.
    for (int z = 0; z < v.nz && status.good(); ++z) {
      const double* px = v.data + plane * z;
      bool any = false;
      for (size_t i = 0; i < plane; ++i) {
        // Each plane overwrites the whole mask, so the buffer can be reused without clearing.
        mask[i] = px[i] == label;
        any = any || mask[i];
      }
      // Skips building and tracing the doubled grid for planes without this label.
      if (!any) continue;
      // Contour numbers run on across slices and ROIs instead of restarting, so each is unique in
      // the object and the last one is also the total.
      for (const PixelContour& c : TraceContours(mask.data(), v.nx, v.ny))
        if (status.good())
          status = AddContour(ref, z, c, ++result.contours, *contourItem);
    }
    if (status.bad()) {
      reason = "cannot outline label " + std::to_string(labels[k]) + ": " +
               status.text();
      return false;
    }
  }
  result.rois = static_cast<int>(labels.size());
  // The toolkit's model of the IOD checks the object (every attribute of
  // type 1 filled) and writes it in its order.
  DRTStructureSetIOD rt;
  DcmFileFormat file;
  // `made` serves only as input to the model; the object that gets encoded is `file`, so
  // attributes the model does not carry must be added to `file` after the write.
  status = rt.read(ds);
  if (status.good()) status = rt.write(*file.getDataset());
  // The structure set is on the reference's frame of reference (the Frame
  // of Reference module, which the toolkit's model leaves out).
  if (status.good())
    status = file.getDataset()->putAndInsertString(DCM_FrameOfReferenceUID,
                                                   frameUID.c_str());
  // Written without a value when the slice has none, since the module requires the attribute to be
  // present.
  if (status.good())
    status = Copy(*ref.first->getDataset(), *file.getDataset(),
                  DCM_PositionReferenceIndicator, true);
  if (status.bad()) {
    reason = FailedText("cannot make the RT Structure Set", status);
    return false;
  }
  if (!EncodeNewObject(outDir, file, info, out, reason)) return false;
  result.path = out.path;
  return true;
}

}  // namespace dcmlib
