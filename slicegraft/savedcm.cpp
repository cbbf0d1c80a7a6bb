#include "slicegraft/savedcm.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "dicom/dcmlib.h"
#include "ovrel/ovrelvolume.h"
#include "slicegraft/settings.h"

namespace {

// The Pixel Data element of a data set, or null.
DcmElement* PixelElement(DcmDataset* ds) {
  DcmElement* elem = nullptr;
  if (ds->findAndGetElement(DCM_PixelData, elem).good()) return elem;
  return nullptr;
}

bool IsSigned(DcmDataset* ds) {
  Uint16 rep = 0;
  ds->findAndGetUint16(DCM_PixelRepresentation, rep);
  return rep == 1;
}

// Smallest and Largest Image Pixel Value describe the pixels; when the
// reference has them they are made to describe the written ones (left as
// they were they would be false).  The VR follows Pixel Representation.
void SetPixelRange(DcmDataset* ds, bool isSigned, int smallest, int largest) {
  const std::pair<DcmTagKey, int> values[] = {
      {DCM_SmallestImagePixelValue, smallest},
      {DCM_LargestImagePixelValue, largest}};
  for (const auto& [tag, value] : values) {
    if (!ds->tagExists(tag)) continue;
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

bool CheckSliceFits(DcmFileFormat* dcm, int nx, int ny, std::string& problem) {
  char text[512];
  DcmDataset* ds = dcm ? dcm->getDataset() : nullptr;
  if (!ds) {
    problem = "the file holds no data set";
    return false;
  }
  Uint16 rows = 0, cols = 0, bits = 0, samples = 0;
  ds->findAndGetUint16(DCM_Rows, rows);
  ds->findAndGetUint16(DCM_Columns, cols);
  ds->findAndGetUint16(DCM_BitsAllocated, bits);
  ds->findAndGetUint16(DCM_SamplesPerPixel, samples);
  if (!dcmlib::Is16bpp(ds)) {
    std::snprintf(
        text, sizeof text,
        "expected 16 bits allocated and 1 sample per pixel, found %u and %u",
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
  if (xfer.isEncapsulated()) {
    std::snprintf(text, sizeof text,
                  "expected uncompressed pixel data, found %s",
                  xfer.getXferName());
    problem = text;
    return false;
  }
  if (!facts.present) {
    problem = "the file has no Pixel Data";
    return false;
  }
  // 16-bit words kept as OB are only the same bytes in little endian.
  const bool bigEndian = xfer.getByteOrder() == EBO_BigEndian;
  if (facts.vr != EVR_OW && facts.vr != EVR_ox &&
      !(facts.vr == EVR_OB && !bigEndian)) {
    std::snprintf(text, sizeof text,
                  "expected Pixel Data of 16-bit words, found VR %s",
                  DcmVR(facts.vr).getVRName());
    problem = text;
    return false;
  }
  const unsigned long need = 2ul * rows * cols;
  if (facts.length < need) {
    std::snprintf(
        text, sizeof text,
        "expected at least %lu bytes of Pixel Data (%u x %u words), found %lu",
        need, cols, rows, static_cast<unsigned long>(facts.length));
    problem = text;
    return false;
  }
  return true;
}

bool SaveDCM(char* outDir, DcmFileFormat* dcm, char* seriesUID, Volume& volume,
             int plane, double slope, double intercept, PixelTally* tally,
             std::string* fileName, std::string* reason) {
  const auto refuse = [reason](const char* why) {
    if (reason) *reason = why;
    return false;
  };
  DcmDataset* ds = dcm->getDataset();
  Uint16 cols = 0;
  ds->findAndGetUint16(DCM_Columns, cols);
  if (!dcmlib::Is16bpp(ds)) return refuse("Unsupported pixel format");

  if (plane >= 0 && plane < volume.nz) {
    Uint16* out = nullptr;
    DcmElement* pixels = PixelElement(ds);
    // getUint16Array hands out the element's own value, loading it from
    // the reference file on first use; it is in the machine's byte order
    // and the toolkit converts it to the file's transfer syntax on save.
    if (!pixels || pixels->getUint16Array(out).bad() || !out ||
        pixels->getLength() < 2ul * cols * (volume.ny > 0 ? volume.ny : 0) ||
        volume.nx > cols)
      return refuse(
          "Unsupported pixel format: the reference slice's Pixel Data cannot "
          "take the volume plane");
    const double lo = IsSigned(ds) ? -32768.0 : 0.0;
    const double hi = IsSigned(ds) ? 32767.0 : 65535.0;
    PixelTally counts;
    int smallest = 65535, largest = -32768;
    const double* src =
        volume.data + static_cast<size_t>(plane) * volume.nx * volume.ny;
    for (int y = 0; y < volume.ny; ++y) {
      Uint16* row = out + static_cast<size_t>(y) * cols;
      for (int x = 0; x < volume.nx; ++x, ++src) {
        // Nearest integer, halves upward, also below zero: truncating
        // v + 0.5 toward zero would give -767 for -768.
        double v = std::floor(*src * slope + intercept + 0.5);
        if (std::isnan(v)) {
          v = 0;
          ++counts.notANumber;
        } else if (v < lo) {
          v = lo;
          ++counts.clamped;
        } else if (v > hi) {
          v = hi;
          ++counts.clamped;
        }
        const int pixel = static_cast<int>(v);
        if (pixel < smallest) smallest = pixel;
        if (pixel > largest) largest = pixel;
        row[x] = static_cast<Uint16>(pixel);
      }
    }
    if (volume.nx > 0 && volume.ny > 0)
      SetPixelRange(ds, IsSigned(ds), smallest, largest);
    if (tally) {
      tally->clamped += counts.clamped;
      tally->notANumber += counts.notANumber;
    }
  }

  ds->putAndInsertString(DcmTag(DcmTagKey(DCM_SeriesInstanceUID)), seriesUID,
                         OFTrue);
  if (g_SerDescr[0])
    ds->putAndInsertString(DcmTag(DcmTagKey(DCM_SeriesDescription)), g_SerDescr,
                           OFTrue);
  if (g_PN[0])
    ds->putAndInsertString(DcmTag(DcmTagKey(DCM_PatientName)), g_PN, OFTrue);
  if (g_SerNum[0])
    ds->putAndInsertString(DcmTag(DcmTagKey(DCM_SeriesNumber)), g_SerNum,
                           OFTrue);
  return dcmlib::SaveNewDcmFile(outDir, dcm, seriesUID, plane, false, fileName,
                                reason);
}
