// Building volumes from a loaded DICOM series: pixels, voxel size and the
// patient-space geometry of the series.
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcxfer.h"
#include "dicom/dcmcodec.h"
#include "dicom/dcmlib.h"
#include "dicom/report.h"
#include "ovrel/ovrelImProc.h"
#include "ovrel/ovrelvolume.h"

namespace dcmlib {

namespace {

// DICOM decimal strings always use '.', whatever the process locale says.
double ParseNumber(const char* text) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return strtod_l(text, nullptr, c);
}

std::string Format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

void SetReason(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
}

Uint16 ReadUint16(DcmDataset* dataset, const DcmTagKey& tag) {
  Uint16 value = 0;
  if (dataset == nullptr || !dataset->findAndGetUint16(tag, value).good())
    return 0;
  return value;
}

// The attributes of one slice that copying its pixels reads, found in one
// walk over its data set: a lookup per attribute would walk the element
// list again each time, which is most of the cost for small images.
struct SliceFacts {
  DcmDataset* dataset = nullptr;
  Uint16 rows = 0;
  Uint16 cols = 0;
  Uint16 bits = 0;
  Uint16 samples = 0;
  DcmElement* spacing = nullptr;
  DcmElement* thickness = nullptr;
  DcmElement* pixels = nullptr;
};

SliceFacts Gather(DcmDataset* dataset) {
  SliceFacts facts;
  facts.dataset = dataset;
  if (dataset == nullptr) return facts;
  for (DcmObject* object = dataset->nextInContainer(nullptr); object != nullptr;
       object = dataset->nextInContainer(object)) {
    const DcmTagKey key = object->getTag();
    DcmElement* element = static_cast<DcmElement*>(object);
    if (key == DCM_SamplesPerPixel) {
      element->getUint16(facts.samples);
    } else if (key == DCM_Rows) {
      element->getUint16(facts.rows);
    } else if (key == DCM_Columns) {
      element->getUint16(facts.cols);
    } else if (key == DCM_BitsAllocated) {
      element->getUint16(facts.bits);
    } else if (key == DCM_PixelSpacing) {
      facts.spacing = element;
    } else if (key == DCM_SliceThickness) {
      facts.thickness = element;
    } else if (key == DCM_PixelData) {
      facts.pixels = element;
      break;  // elements are held in tag order
    }
  }
  return facts;
}

// Checks, from the header alone, that a slice holds an uncompressed image
// of nx columns and ny rows of one-sample pixels of 8 or 16 bits, so that
// copying it never reads past its Pixel Data.
bool CheckPixels(const SliceFacts& f, int nx, int ny, std::string& problem) {
  if (f.dataset == nullptr) {
    problem = "the file holds no data set";
    return false;
  }
  if (f.rows == 0 || f.cols == 0) {
    problem =
        Format("the image has no pixels (Rows %u, Columns %u)", f.rows, f.cols);
    return false;
  }
  if ((f.bits != 16 && f.bits != 8) || f.samples != 1) {
    problem = Format(
        "expected 8 or 16 bits allocated and 1 sample per pixel, found %u and "
        "%u",
        f.bits, f.samples);
    return false;
  }
  if (f.cols != nx || f.rows != ny) {
    problem =
        Format("the image is %u x %u pixels (columns x rows), expected %d x %d",
               f.cols, f.rows, nx, ny);
    return false;
  }
  const DcmXfer xfer(f.dataset->getOriginalXfer());
  if (xfer.isEncapsulated() &&
      !CanReadPixels(f.dataset->getOriginalXfer(), problem))
    return false;
  if (f.pixels == nullptr) {
    problem = "the file has no Pixel Data";
    return false;
  }
  // Compressed frames are checked once decoded (FillPlane).
  if (xfer.isEncapsulated()) return true;
  if (!KnownSyntax(f.dataset, problem)) return false;
  // Words kept as OB, and bytes kept as OW, are the same bytes only in
  // little endian.
  const DcmEVR vr = f.pixels->getTag().getEVR();
  const bool bigEndian = xfer.getByteOrder() == EBO_BigEndian;
  const bool words = f.bits == 16;
  const bool sameBytes =
      words ? (vr == EVR_OW || vr == EVR_ox || (vr == EVR_OB && !bigEndian))
            : (vr == EVR_OB || ((vr == EVR_OW || vr == EVR_ox) && !bigEndian));
  if (!sameBytes) {
    problem = Format("expected Pixel Data of %s, found VR %s",
                     words ? "16-bit words" : "bytes", DcmVR(vr).getVRName());
    return false;
  }
  const unsigned long need =
      (words ? 2ul : 1ul) * static_cast<unsigned long>(nx) * ny;
  const unsigned long have = f.pixels->getLength();
  if (have == DCM_UndefinedLength || have < need) {
    problem = Format(
        "the Pixel Data holds %lu bytes, %lu needed for %d x %d %u-bit pixels",
        have == DCM_UndefinedLength ? 0ul : have, need, nx, ny, f.bits);
    return false;
  }
  return true;
}

// The checked slice's pixels: 16-bit words in host byte order, or bytes
// (loaded from the file on first use).
const void* ReadPixels(const SliceFacts& f, std::string& problem) {
  OFCondition status = EC_IllegalCall;
  const void* pixels = nullptr;
  if (f.pixels->getTag().getEVR() == EVR_OB || f.bits == 8) {
    // Bytes kept as OW (little endian only, CheckPixels) are read as the
    // words' bytes, in file order.
    Uint8* bytes = nullptr;
    if (f.pixels->getTag().getEVR() == EVR_OB) {
      status = f.pixels->getUint8Array(bytes);
    } else {
      Uint16* values = nullptr;
      status = f.pixels->getUint16Array(values);
      bytes = reinterpret_cast<Uint8*>(values);
    }
    pixels = bytes;
  } else {
    Uint16* values = nullptr;
    status = f.pixels->getUint16Array(values);
    pixels = values;
  }
  if (status.bad() || pixels == nullptr) {
    problem = std::string("the Pixel Data cannot be read: ") + status.text();
    return nullptr;
  }
  return pixels;
}

// The n pixels read by ReadPixels, as numbers.
void CopyPixels(const SliceFacts& f, const void* pixels, size_t n,
                double* out) {
  if (f.bits == 8) {
    const Uint8* bytes = static_cast<const Uint8*>(pixels);
    for (size_t i = 0; i < n; ++i) out[i] = bytes[i];
  } else {
    const Uint16* words = static_cast<const Uint16*>(pixels);
    for (size_t i = 0; i < n; ++i) out[i] = words[i];
  }
}

// The pixels of a slice, checked to fill a plane of nx x ny.  Compressed
// pixels are decoded in a copy of the slice's data set, held in `decoded`
// until the caller is done with them: the series keeps its compressed
// frames only, and the slice reads the same the next time.
const void* PlanePixels(const SliceFacts& f, int nx, int ny,
                        std::unique_ptr<DcmDataset>& decoded, SliceFacts& read,
                        std::string& problem) {
  read = f;
  if (!CheckPixels(f, nx, ny, problem)) return nullptr;
  if (!DcmXfer(f.dataset->getOriginalXfer()).isEncapsulated())
    return ReadPixels(f, problem);
  decoded = std::make_unique<DcmDataset>(*f.dataset);
  if (!DecodePixels(decoded.get(), problem)) return nullptr;
  read = Gather(decoded.get());
  if (!CheckPixels(read, nx, ny, problem)) return nullptr;
  return ReadPixels(read, problem);
}

// Pixel Spacing as InitSlice takes it: the parts before and after the
// first backslash, each at most 63 characters.  DICOM gives the distance
// between rows first (the spacing along y), then the distance between
// columns (along x).
bool ReadSpacing(DcmElement* element, double& first, double& second) {
  OFString text;
  if (element == nullptr || !element->getOFStringArray(text).good())
    return false;
  // The text up to a NUL byte, which a value may hold: the backslash is
  // looked for in what is parsed, never beyond it.
  const std::string all(text.c_str());
  const size_t cut = all.find('\\');
  if (cut == std::string::npos) return false;
  first = ParseNumber(all.substr(0, cut).substr(0, 63).c_str());
  second = ParseNumber(all.substr(cut + 1).substr(0, 63).c_str());
  // A spacing that is not a finite number is no voxel size.
  return first != 0 && second != 0 && std::isfinite(first) &&
         std::isfinite(second);
}

// InitSlice on the gathered facts of a slice.
bool FillPlane(Volume& vol, const SliceFacts& f, int z, std::string* reason) {
  if (f.dataset == nullptr) {
    SetReason(reason, "the file holds no data set");
    return false;
  }
  double first = 0, second = 0;
  const bool spacing = ReadSpacing(f.spacing, first, second);
  OFString text;
  if (f.thickness != nullptr && f.thickness->getOFString(text, 0).good()) {
    const double thickness = ParseNumber(text.c_str());
    if (thickness != 0 && std::isfinite(thickness) && spacing &&
        !vol.hasVoxelSize) {
      vol.dx = second;
      vol.dy = first;
      vol.dz = thickness;
      vol.hasVoxelSize = true;
    }
  }

  if (z < 0 || z >= vol.nz || vol.data == nullptr) {
    SetReason(reason, Format("plane %d is outside the volume's %d planes", z,
                             vol.data == nullptr ? 0 : vol.nz));
    return false;
  }
  std::string problem;
  std::unique_ptr<DcmDataset> decoded;
  SliceFacts read;
  const void* pixels = PlanePixels(f, vol.nx, vol.ny, decoded, read, problem);
  if (pixels == nullptr) {
    SetReason(reason, problem);
    return false;
  }
  const size_t plane = static_cast<size_t>(vol.nx) * vol.ny;
  CopyPixels(read, pixels, plane, vol.data + static_cast<size_t>(z) * plane);
  // Pixels that the toolkit can read again from the file are dropped, so
  // a long series keeps only its headers in memory.
  f.pixels->compact();
  return true;
}

std::string SliceName(DcmFileFormat* slice, int frame, int index) {
  const char* path = SourcePath(slice);
  if (path != nullptr && *path != '\0') return path;
  return Format("slice %d of frame %d", index + 1, frame + 1);
}

void Order(OvrelArray<DcmFileFormat*>& frame, int sortMode) {
  if (sortMode == 0) frame.Sort(CompareInstanceNumbers, false);
  if (sortMode == 1) frame.Sort(CompareSliceLocations, false);
}

// Reports a failure of Dcm2Vol: into *reason, or else on standard output.
bool Refuse(std::string* reason, const std::string& text) {
  if (reason != nullptr) {
    *reason = text;
  } else {
    std::printf("%s\n", text.c_str());
  }
  return false;
}

}  // namespace

bool ExtractFloatArray(DcmDataset* dataset, const DcmTagKey& tag,
                       double* values, int n) {
  OFString text;
  if (dataset == nullptr || n < 1 ||
      !dataset->findAndGetOFStringArray(tag, text, OFFalse).good())
    return false;
  std::vector<std::string> tokens;
  const std::string all(text.c_str());
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\\', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) tokens.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (static_cast<int>(tokens.size()) < n) return false;
  for (int i = 0; i < n; ++i) values[i] = ParseNumber(tokens[i].c_str());
  return true;
}

bool InitSlice(Volume& vol, DcmDataset* dataset, int z) {
  return InitSlice(vol, dataset, z, nullptr);
}

bool InitSlice(Volume& vol, DcmDataset* dataset, int z, std::string* reason) {
  return FillPlane(vol, Gather(dataset), z, reason);
}

bool Dcm2Vol(OvrelArray<DcmFileFormat*>& series, Volume*& vols, int& nframes,
             int sortMode, bool quiet) {
  return Dcm2Vol(series, vols, nframes, sortMode, quiet, nullptr, nullptr);
}

namespace {

// The pixel format of a series, from its first slice: 8 or 16 bits
// allocated and one sample, or false with the reason (and the format line on
// standard output for a caller that takes no reason).
bool SupportedFormat(DcmFileFormat* first, std::string* reason) {
  DcmDataset* head = first->getDataset();
  const Uint16 bits = ReadUint16(head, DCM_BitsAllocated);
  const Uint16 samples = ReadUint16(head, DCM_SamplesPerPixel);
  if ((bits == 16 || bits == 8) && samples == 1) return true;
  // A caller that takes the reason tells it; others get the format line.
  if (reason == nullptr)
    std::printf(
        "Current BitsAllocated: %u (supported 8 and 16) , SamplesPerPixel: "
        "%usupported 1\n",
        bits, samples);
  SetReason(reason, Format("%s: %u bits allocated and %u samples per pixel; "
                           "only 8 or 16 bits and 1 sample are read",
                           SliceName(first, 0, 0).c_str(), bits, samples));
  return false;
}

// Orders every frame as sortMode says, checks every slice and fills one
// volume per frame.  vols is null on failure.
bool FillVolumes(std::vector<OvrelArray<DcmFileFormat*>>& frames, Volume*& vols,
                 bool quiet, int sortMode, std::string* reason) {
  vols = nullptr;
  const int count = static_cast<int>(frames.size());
  DcmDataset* head = frames[0][0]->getDataset();
  const Uint16 rows = ReadUint16(head, DCM_Rows);
  const Uint16 cols = ReadUint16(head, DCM_Columns);
  if (rows == 0 || cols == 0)
    return Refuse(reason, SliceName(frames[0][0], 0, 0) +
                              Format(": the image has no pixels (Rows %u, "
                                     "Columns %u)",
                                     rows, cols));
  const int m = frames[0].GetSize();
  for (OvrelArray<DcmFileFormat*>& frame : frames) Order(frame, sortMode);

  // Every slice is checked before anything is allocated, so a header that
  // claims more pixels than its file holds costs no memory.
  std::vector<SliceFacts> facts(static_cast<size_t>(count) * m);
  for (int j = 0; j < count; ++j) {
    if (frames[j].GetSize() != m)
      return Refuse(reason,
                    Format("Frame %d holds %d slices and frame 1 %d; the "
                           "frames of a series must be of one size",
                           j + 1, frames[j].GetSize(), m));
    for (int l = 0; l < m; ++l) {
      std::string problem;
      DcmFileFormat* slice = frames[j][l];
      SliceFacts& f = facts[static_cast<size_t>(j) * m + l];
      f = Gather(slice != nullptr ? slice->getDataset() : nullptr);
      if (!CheckPixels(f, cols, rows, problem))
        return Refuse(reason, SliceName(slice, j, l) + ": " + problem);
    }
  }

  if (!quiet && LibraryReport())
    LibraryReport()(cli::Kind::kNote, "Extracting pixels from DICOM...");
  else if (!quiet)
    std::printf("Extracting pixels from DICOM...\n");
  Volume* made = nullptr;
  try {
    made = new Volume[count];
    for (int j = 0; j < count; ++j) made[j].InitMemory(cols, rows, m);
  } catch (const std::bad_alloc&) {
    delete[] made;
    return Refuse(reason,
                  Format("Cannot allocate %d volumes of %u x %u x %d voxels",
                         count, cols, rows, m));
  }
  for (int j = 0; j < count; ++j) {
    for (int l = 0; l < m; ++l) {
      std::string problem;
      if (!FillPlane(made[j], facts[static_cast<size_t>(j) * m + l], l,
                     &problem)) {
        delete[] made;
        return Refuse(reason, SliceName(frames[j][l], j, l) + ": " + problem);
      }
    }
  }
  vols = made;
  return true;
}

bool FirstSliceIn(OvrelArray<DcmFileFormat*>& slices) {
  return slices.GetSize() > 0 && slices[0] != nullptr &&
         slices[0]->getDataset() != nullptr;
}

}  // namespace

bool Dcm2Vol(OvrelArray<DcmFileFormat*>& series, Volume*& vols, int& nframes,
             int sortMode, bool quiet, std::string* reason,
             std::vector<OvrelArray<DcmFileFormat*>>* framesOut) {
  if (!FirstSliceIn(series))
    return Refuse(reason, "The DICOM series holds no slice");
  if (!SupportedFormat(series[0], reason)) return false;
  std::vector<OvrelArray<DcmFileFormat*>> frames;
  nframes = ExtractFrames(series, frames);
  if (!FillVolumes(frames, vols, quiet, sortMode, reason)) return false;
  if (framesOut != nullptr) framesOut->swap(frames);
  return true;
}

bool FramesToVolumes(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                     Volume*& vols, int& nframes, int sortMode, bool quiet,
                     std::string* reason) {
  if (frames.empty() || !FirstSliceIn(frames[0]))
    return Refuse(reason, "The DICOM series holds no slice");
  if (!SupportedFormat(frames[0][0], reason)) return false;
  nframes = static_cast<int>(frames.size());
  return FillVolumes(frames, vols, quiet, sortMode, reason);
}

bool InitOrientationData(OvrelArray<DcmFileFormat*>& series, Volume& vol,
                         _3DINFO& dcmInfo, _3DINFO& volInfo, bool resample) {
  _3DINFO& D = dcmInfo;
  _3DINFO& V = volInfo;
  const int n = series.GetSize();
  if (n < 1 || series[0] == nullptr || series[n - 1] == nullptr) return false;
  D.dim[2] = static_cast<Uint16>(n);
  const int ref = (n % 2 == 1) ? (n - 1) / 2 : n / 2 - 1;
  DcmDataset* dataset =
      series[ref] != nullptr ? series[ref]->getDataset() : nullptr;
  if (dataset == nullptr) return false;
  D.dim[1] = ReadUint16(dataset, DCM_Rows);
  D.dim[0] = ReadUint16(dataset, DCM_Columns);

  // A series without Rows or Columns gives no grid to resample to.
  if (resample && !vol.Resample(D.dim[0], D.dim[1], D.dim[2])) return false;

  V.dim[0] = static_cast<Uint16>(vol.nx);
  V.dim[1] = static_cast<Uint16>(vol.ny);
  V.dim[2] = static_cast<Uint16>(vol.nz);
  if (!vol.hasVoxelSize) return false;

  D.spacing[2] = ExtractFloat(dataset, DCM_SliceThickness);
  if (D.spacing[2] == 0) return false;
  // Row spacing first: spacing[0], along the columns, is the second value.
  double pixelSpacing[2];
  if (!ExtractFloatArray(dataset, DCM_PixelSpacing, pixelSpacing, 2))
    return false;
  D.spacing[0] = pixelSpacing[1];
  D.spacing[1] = pixelSpacing[0];
  if (!ExtractFloatArray(dataset, DCM_ImageOrientationPatient, D.orient, 6))
    return false;
  std::memcpy(V.orient, D.orient, sizeof V.orient);

  const double first = GetSliceLocation(series[0]);
  const double last = GetSliceLocation(series[n - 1]);
  const double sense = first < last ? 1.0 : -1.0;
  const double* r = D.orient;
  const double* c = D.orient + 3;
  D.normal[0] = r[1] * c[2] - r[2] * c[1];
  D.normal[1] = r[2] * c[0] - r[0] * c[2];
  D.normal[2] = (r[0] * c[1] - r[1] * c[0]) * sense;
  std::memcpy(V.normal, D.normal, sizeof V.normal);

  V.spacing[0] = vol.dx;
  V.spacing[1] = vol.dy;
  V.spacing[2] = vol.dz;

  double p[3];
  if (!ExtractFloatArray(dataset, DCM_ImagePositionPatient, p, 3)) return false;

  D.sliceLocation = first;
  V.sliceLocation = (V.spacing[2] - D.spacing[2]) * D.normal[2] * 0.25 + first;

  const double a =
      (D.dim[0] + 1) * D.spacing[0] * 0.5 - (V.dim[0] + 1) * V.spacing[0] * 0.5;
  const double b =
      (D.dim[1] + 1) * D.spacing[1] * 0.5 - (V.dim[1] + 1) * V.spacing[1] * 0.5;
  const double e = (D.spacing[2] - V.spacing[2]) * 0.5;
  for (int i = 0; i < 3; ++i) {
    D.origin[i] = r[i] * a + c[i] * b + D.normal[i] * e + p[i];
    V.origin[i] = D.origin[i];
  }
  return true;
}

int GetMaxIntensity(Volume& vol, OvrelArray<DcmFileFormat*>& series) {
  if (vol.nvox < 1 || vol.data == nullptr) return 0;
  Analyze header;
  header.SetDefaultHeader();
  header.hdr.dim[0] = 4;
  header.hdr.dim[1] = static_cast<int16_t>(vol.nx);
  header.hdr.dim[2] = static_cast<int16_t>(vol.ny);
  header.hdr.dim[3] = 1;
  header.hdr.dim[4] = 1;
  header.hdr.datatype = Analyze::DT_SIGNED_SHORT;
  header.hdr.bitpix = 16;

  // A slice that does not fit a plane of vol, or that lies beyond its
  // last plane, leaves the plane as vol holds it.
  Volume copy;
  copy = vol;
  const int n = series.GetSize() < copy.nz ? series.GetSize() : copy.nz;
  for (int j = 0; j < n; ++j) {
    const SliceFacts f =
        Gather(series[j] != nullptr ? series[j]->getDataset() : nullptr);
    std::string problem;
    std::unique_ptr<DcmDataset> decoded;
    SliceFacts read;
    const void* pixels =
        PlanePixels(f, copy.nx, copy.ny, decoded, read, problem);
    if (pixels == nullptr) continue;
    // Words are taken as signed, bytes as unsigned.
    header.hdr.datatype =
        read.bits == 8 ? Analyze::DT_UNSIGNED_CHAR : Analyze::DT_SIGNED_SHORT;
    header.hdr.bitpix = read.bits;
    copy.InitMemory(header, const_cast<void*>(pixels), j);
    f.pixels->compact();
  }

  Matrix histogram;
  HistogramAnalysis::Histogram(histogram, copy, 1.0);
  const int rows = histogram.Nrows();
  if (rows < 1) return 0;
  double total = 0;
  for (int row = 1; row <= rows; ++row) total += histogram(row, 1);
  const long threshold = static_cast<long>(total * 99 / 100);
  int remembered = 1;
  if (threshold > 0) {
    double sum = 0;
    for (int row = 1; row <= rows; ++row) {
      sum += histogram(row, 1);
      if (histogram(row, 2) > 0) remembered = row;
      if (!(sum < threshold)) break;
    }
  }
  return static_cast<int>(histogram(remembered, 2));
}

}  // namespace dcmlib
