/*
 * Draws a few planes of the first frame as a PNG, the reference slice on the left and the newly
 * written file on the right. WritePreview takes its choice from PreviewPlanes, reads both files of
 * each pair back from disk with ReadPlane, and gives Draw one grey window per pair. All planes are
 * read and checked for equal size before the picture is laid out, so an unreadable slice ends the
 * run's preview before a PNG is begun.
 */
#include "slicegraft/preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "dcmtk/dcmimgle/dcmimage.h"
#include "dcmtk/dcmimgle/dipixel.h"
#include "dicom/dcmcodec.h"
#include "ovrel/pngfile.h"

namespace {

// A slice's real-world values, row by row.
struct Plane {
  // The value of column x in row y is at y * columns + x.
  int columns = 0, rows = 0;
  std::vector<double> values;
};

// T must be the type the pixels are really stored in, and data must hold at least n of them. A
// double holds every integer of up to 32 bits exactly.
template <typename T>
void CopyValues(const void* data, size_t n, std::vector<double>& out) {
  const T* p = static_cast<const T*>(data);
  out.assign(p, p + n);
}

// Copies the values out because the pixel data belongs to the DicomImage, which is gone when this
// returns. On failure the reason names the file.
bool ReadPlane(const std::string& path, Plane& plane, std::string& reason) {
  // Only a regular file is opened: a FIFO put in a file's place would
  // keep the reader waiting.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = path + ": cannot be read for the preview: not a regular file";
    return false;
  }
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) {
    reason = path + ": cannot be read for the preview";
    return false;
  }
  DcmDataset* dataset = file.getDataset();
  // The last two arguments load the first frame only. The image works on the dataset owned by
  // file, which is declared earlier and so outlives it.
  DicomImage image(dataset, dataset->getOriginalXfer(),
                   CIF_UsePartialAccessToPixelData, 0, 1);
  if (image.getStatus() != EIS_Normal) {
    reason =
        path + ": cannot be drawn: " + DicomImage::getString(image.getStatus());
    return false;
  }
  if (!image.isMonochrome()) {
    reason = path + ": cannot be drawn: not a monochrome image";
    return false;
  }
  // These are the values after the Modality LUT and before any display window, so the reference
  // and the new file can be compared even if their Rescale differs.
  const DiPixel* pixels = image.getInterData();
  plane.columns = static_cast<int>(image.getWidth());
  plane.rows = static_cast<int>(image.getHeight());
  const size_t n = static_cast<size_t>(plane.columns) * plane.rows;
  if (pixels == nullptr || pixels->getData() == nullptr ||
      pixels->getCount() < n) {
    reason = path + ": cannot be drawn: no pixel values";
    return false;
  }
  switch (pixels->getRepresentation()) {
    case EPR_Uint8:
      CopyValues<Uint8>(pixels->getData(), n, plane.values);
      break;
    case EPR_Sint8:
      CopyValues<Sint8>(pixels->getData(), n, plane.values);
      break;
    case EPR_Uint16:
      CopyValues<Uint16>(pixels->getData(), n, plane.values);
      break;
    case EPR_Sint16:
      CopyValues<Sint16>(pixels->getData(), n, plane.values);
      break;
    case EPR_Uint32:
      CopyValues<Uint32>(pixels->getData(), n, plane.values);
      break;
    case EPR_Sint32:
      CopyValues<Sint32>(pixels->getData(), n, plane.values);
      break;
  }
  return true;
}

// Draws `plane` at (x0, y0) with values lo..hi as 0..255.
void Draw(Picture& picture, const Plane& plane, int x0, int y0, double lo,
          double hi) {
  // For lo = -1000 and hi = 4100 the scale is 0.05, and a value of 0 becomes grey 50. A plane of
  // one single value gets scale 0 and is drawn black, without a division by zero. Values must lie
  // within lo..hi, or the result would not fit the 8-bit pixel.
  const double scale = hi > lo ? 255.0 / (hi - lo) : 0;
  for (int y = 0; y < plane.rows; ++y)
    for (int x = 0; x < plane.columns; ++x) {
      const double v = plane.values[static_cast<size_t>(y) * plane.columns + x];
      *picture.At(x0 + x, y0 + y) =
          static_cast<uint8_t>(std::lround((v - lo) * scale));
    }
}

}  // namespace

// For 20 planes the parts are 5 wide and planes 2, 7, 12 and 17 are drawn; for 3 planes n is 3 and
// the result is 0, 1 and 2. With no planes the loop never divides and the list is empty.
std::vector<int> PreviewPlanes(int planes) {
  std::vector<int> drawn;
  const int n = std::min(planes, kPreviewPlanes);
  for (int i = 0; i < n; ++i) drawn.push_back((2 * i + 1) * planes / (2 * n));
  return drawn;
}

bool WritePreview(const std::string& path, OvrelArray<DcmFileFormat*>& frame,
                  const std::vector<std::string>& written,
                  std::string& reason) {
  // The codecs must be registered before the first file is read, or compressed slices could not be
  // decoded.
  dcmlib::RegisterCodecs();
  const std::vector<int> drawn = PreviewPlanes(frame.GetSize());
  std::vector<Plane> before(drawn.size()), after(drawn.size());
  for (size_t i = 0; i < drawn.size(); ++i) {
    const int z = drawn[i];
    // The planes are chosen from the reference frame's size, so the list of written files may be
    // too short for them. The pairing relies on files being listed in plane order with the first
    // frame's first, as WriteFrame emits them.
    if (static_cast<size_t>(z) >= written.size()) {
      reason = path + ": cannot be drawn: plane " + std::to_string(z + 1) +
               " was not written";
      return false;
    }
    std::string problem;
    if (!ReadPlane(dcmlib::SourcePath(frame[z]), before[i], problem) ||
        !ReadPlane(written[z], after[i], problem)) {
      reason = path + ": not written: " + problem;
      return false;
    }
    // Everything is compared with the first reference slice because one cell size serves the whole
    // picture.
    if (after[i].columns != before[i].columns ||
        after[i].rows != before[i].rows ||
        before[i].columns != before[0].columns ||
        before[i].rows != before[0].rows) {
      reason = path + ": cannot be drawn: the slices differ in size";
      return false;
    }
  }
  // Must come before before[0] is used below, which does not exist for an empty frame.
  if (drawn.empty()) {
    reason = path + ": cannot be drawn: no plane was written";
    return false;
  }
  const int columns = before[0].columns, rows = before[0].rows;
  const int count = static_cast<int>(drawn.size());
  // Four planes of 256 x 256 make a picture 514 wide and 1030 high. It starts filled with 255, so
  // the gaps that nothing is drawn into stay white.
  Picture picture(2 * columns + kPreviewGap,
                  count * rows + (count - 1) * kPreviewGap, 1, 255);
  for (int i = 0; i < count; ++i) {
    // The window spans both images of the pair, so equal greys in a row mean equal values; another
    // row has its own window and cannot be compared that way.
    const auto a =
        std::minmax_element(before[i].values.begin(), before[i].values.end());
    const auto b =
        std::minmax_element(after[i].values.begin(), after[i].values.end());
    const double lo = std::min(*a.first, *b.first);
    const double hi = std::max(*a.second, *b.second);
    const int y0 = i * (rows + kPreviewGap);
    Draw(picture, before[i], 0, y0, lo, hi);
    Draw(picture, after[i], columns + kPreviewGap, y0, lo, hi);
  }
  return WritePngFile(path, picture, reason);
}
