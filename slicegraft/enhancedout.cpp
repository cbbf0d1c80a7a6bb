/*
 * Turns an enhanced multi-frame reference into one new object by overwriting its pixel words in
 * memory with the volume's mapped planes. CheckEnhancedSource first settles that the slices share
 * one source, which CheckFrames in run.cpp also uses before anything is written.
 * MakeEnhancedObject then loads and decodes that source, maps each plane into the frame its slice
 * came from, refreshes the attributes that describe the pixels, stamps the new series and encodes
 * again. The result is handed back for the caller to emit, so a failure on the way leaves no file
 * behind.
 */
#include "slicegraft/enhancedout.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dicom/dcmcodec.h"
#include "dicom/dcmlib.h"
#include "dicom/enhanced.h"
#include "ovrel/ovrelvolume.h"

namespace {

using Series = OvrelArray<DcmFileFormat*>;

}  // namespace

// Walks only the slices that receive a plane, remembers the path of the first enhanced frame and
// compares later ones with it. Slices that are all single images pass too.
bool CheckEnhancedSource(std::vector<Series>& frames, Volume* volumes,
                         int frameCount, std::string& reason) {
  std::string source;
  bool any = false, single = false;
  for (int f = 0; f < frameCount; ++f)
    for (int z = 0; z < volumes[f].nz && z < frames[f].GetSize(); ++z) {
      const char* path = dcmlib::SourcePath(frames[f][z]);
      // A negative index marks a slice that is an image of its own, not a frame of an enhanced
      // object.
      if (dcmlib::EnhancedFrameIndex(frames[f][z]) < 0) {
        single = true;
      } else if (!any) {
        any = true;
        source = path;
      } else if (source != path) {
        reason = "the reference series is held by two enhanced objects, " +
                 source + " and " + path +
                 ": only a series of one enhanced object, or of single "
                 "images, is written";
        return false;
      }
    }
  // Decided only after the loop, since a single image may come before or after the first enhanced
  // frame.
  if (any && single) {
    reason = "the reference series mixes the frames of " + source +
             " with single images: only a series of one enhanced object, or "
             "of single images, is written";
    return false;
  }
  return true;
}

bool MakeEnhancedObject(char* outDir, std::vector<Series>& frames,
                        Volume* volumes, int frameCount, char* uid,
                        std::vector<EnhancedFrameWrite>& writes,
                        const std::string& description, DcmFileFormat& object,
                        dcmlib::OutputFile& out, std::string& reason) {
  out = dcmlib::OutputFile();
  if (!CheckEnhancedSource(frames, volumes, frameCount, reason)) return false;
  const std::string source = dcmlib::SourcePath(frames[0][0]);
  const OFCondition status = dcmlib::LoadSource(frames[0][0], object);
  if (status.bad()) {
    reason = "cannot read " + source + ": " + status.text();
    return false;
  }
  DcmDataset* ds = object.getDataset();
  // Compressed frames are decoded, and the object goes back into its
  // syntax when that is lossless (uncompressed when it is not).
  const dcmlib::Encoding encoding = dcmlib::OutputEncoding(ds);
  // The encoding is taken above, before this call, because decoding replaces the compressed form
  // it is read from.
  if (!dcmlib::DecodePixels(ds, reason)) {
    reason = source + ": " + reason;
    return false;
  }
  // An attribute that is absent leaves its zero here: a count of 0 is refused below, and zero rows
  // or columns fail the comparison with the volume's size.
  Uint16 rows = 0, cols = 0, representation = 0;
  Sint32 count = 0;
  ds->findAndGetUint16(DCM_Rows, rows);
  ds->findAndGetUint16(DCM_Columns, cols);
  ds->findAndGetUint16(DCM_PixelRepresentation, representation);
  ds->findAndGetSint32(DCM_NumberOfFrames, count);
  const size_t plane = static_cast<size_t>(rows) * cols;
  DcmElement* pixels = nullptr;
  Uint16* words = nullptr;
  // The object's own pixels, changed where they are (loaded from the file
  // on first use, in the machine's byte order).
  if (!dcmlib::IsEnhancedImage(ds) || !dcmlib::Is16bpp(ds) || count < 1 ||
      ds->findAndGetElement(DCM_PixelData, pixels).bad() || !pixels ||
      pixels->getUint16Array(words).bad() || !words ||
      pixels->getLength() / 2 < plane * static_cast<size_t>(count)) {
    reason = source +
             ": no longer the enhanced image of 16-bit pixels it was when "
             "the folder was read";
    return false;
  }
  int lo = 0, hi = 0;
  StoredRange(ds, lo, hi);
  bool derived = false;
  // A failure inside this loop leaves the object partly changed, but only in memory; the caller
  // must then drop it.
  for (int f = 0; f < frameCount; ++f) {
    Volume& v = volumes[f];
    EnhancedFrameWrite& write = writes[f];
    for (int z = 0; z < v.nz; ++z) {
      // The frame's position in the object, counted from 0, need not equal z: slices are ordered
      // by location, frames as the object stores them.
      const int k = dcmlib::EnhancedFrameIndex(frames[f][z]);
      if (k >= count || v.nx != cols || v.ny != rows) {
        reason = source + ": frame " + std::to_string(k + 1) +
                 " no longer fits the volume's planes";
        return false;
      }
      int smallest = 65535, largest = -32768;
      // With planes of 512 x 512 (262144 pixels), z = 2 and k = 7, the voxels from 524288 on go
      // into the words from 1835008 on.
      MapPixels(v.data + plane * z, static_cast<int>(plane), write.slope[z],
                write.intercept[z], lo, hi, words + plane * k, write.tally,
                smallest, largest);
      if (!write.derived) continue;
      // The range is that of the whole frame while slope and intercept are the plane's own, so the
      // window is worked out for each plane.
      double center = 0, width = 1;
      WrittenWindow(frames[f][z]->getDataset(), *write.derived, write.slope[z],
                    write.intercept[z], lo, hi, center, width);
      // The object is marked once, at the first frame that needs it. A functional group is either
      // shared or per frame in an enhanced object, so the shared window goes before the first
      // frame window is set.
      if (!derived) {
        if (!dcmlib::MarkEnhancedDerived(ds, description, reason)) return false;
        dcmlib::DropSharedWindow(ds);
        derived = true;
      }
      if (!dcmlib::SetFrameWindow(ds, k, center, width, reason)) return false;
    }
  }
  // Smallest and Largest Image Pixel Value describe all frames, written or
  // kept.
  const size_t total = plane * static_cast<size_t>(count);
  // The start values are crossed and span signed and unsigned 16-bit pixels, so the first pixel
  // replaces both.
  int smallest = 65535, largest = -32768;
  for (size_t i = 0; i < total; ++i) {
    // The same word reads differently by Pixel Representation: 0xFFFF is -1 when signed and 65535
    // when unsigned.
    const int value = representation == 1
                          ? static_cast<int>(static_cast<int16_t>(words[i]))
                          : static_cast<int>(words[i]);
    smallest = std::min(smallest, value);
    largest = std::max(largest, value);
  }
  if (total > 0) SetPixelRange(ds, representation == 1, smallest, largest);
  // The new series attributes, as every slice of a series gets them.
  if (!ComposeDCM(&object, uid, volumes[0], -1, 1, 0, nullptr, &reason))
    return false;
  // Encoding must follow the last use of words, which points into the dataset's own pixel element.
  if (!dcmlib::EncodePixels(ds, encoding, reason)) {
    reason = source + ": " + reason;
    return false;
  }
  return dcmlib::StampNewEnhancedFile(outDir, &object, uid, out, reason);
}
