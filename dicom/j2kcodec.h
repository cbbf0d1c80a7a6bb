// JPEG 2000 pixel data through OpenJPEG, as codecs of the toolkit: once
// registered, the toolkit's own decode and encode paths (choosing a
// representation of the Pixel Data) read JPEG 2000 (Lossless Only, 4.90,
// and Lossless or Lossy, 4.91) and write JPEG 2000 Lossless Only with the
// reversible 5/3 wavelet.  Grey images of one sample, 8 or 16 bits
// allocated, signed or not.
#ifndef DICOM_J2KCODEC_H
#define DICOM_J2KCODEC_H

#include <cstddef>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcpixel.h"

namespace dcmlib {

// How new pixels are encoded: JPEG 2000 Lossless Only, reversible 5/3 with
// no quantization (the only way pixels are written here).
class J2KRepresentationParameter : public DcmRepresentationParameter {
 public:
  DcmRepresentationParameter* clone() const override;
  const char* className() const override;
  OFBool operator==(const DcmRepresentationParameter& other) const override;
};

// Registers the JPEG 2000 decoder (4.90, 4.91) and encoder (4.90) with the
// toolkit's codec list, once per process; they are deregistered at exit.
void RegisterJpeg2000Codecs();

// The image a JPEG 2000 stream holds, as its main header describes it.
struct J2KImage {
  unsigned columns = 0, rows = 0, components = 0;
  unsigned precision = 0;  // of the first component
  bool isSigned = false;
};

// What the header of a slice says its pixels are.
struct J2KExpected {
  unsigned rows = 0, columns = 0, bitsStored = 0, bitsAllocated = 16;
  bool isSigned = false;
};

// Decodes one JPEG 2000 code stream (or a JP2 file) of one component into
// `pixels`: columns x rows values, each the component's sample as it is
// (sign-extended when signed).  With `expected`, a stream whose main header
// describes another image (J2KMismatch) is refused before it is decoded.
// False, with the problem, when the stream does not decode.
bool DecodeJ2K(const unsigned char* stream, size_t length,
               const J2KExpected* expected, J2KImage& image,
               std::vector<int>& pixels, std::string& problem);

// The problem with a stream's image that does not match the header's pixel
// description: one component of Columns x Rows samples, signed as Pixel
// Representation says, of Bits Stored bits (or of Bits Allocated, as some
// encoders declare every image; its values are then checked against Bits
// Stored once decoded); empty when it matches.
std::string J2KMismatch(const J2KImage& image, const J2KExpected& expected);

}  // namespace dcmlib

#endif  // DICOM_J2KCODEC_H
