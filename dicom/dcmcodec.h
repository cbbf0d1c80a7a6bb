// Compressed pixel data: which transfer syntaxes a series may come in,
// decoding a slice's pixels with DCMTK's codecs and encoding new pixels in
// the syntax the slice came in.
#ifndef DICOM_DCMCODEC_H
#define DICOM_DCMCODEC_H

#include <string>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcxfer.h"

namespace dcmlib {

// Registers DCMTK's JPEG (baseline, extended, lossless), JPEG-LS and RLE
// decoders and encoders, and the JPEG 2000 codec on OpenJPEG (j2kcodec.h). Done
// once per process, whoever calls it first; every function below calls it.
void RegisterCodecs();

// True when pixel data stored in `xfer` can be read: a native syntax
// (implicit or explicit VR, either byte order, deflated), or an
// encapsulated one that a registered codec decodes.  Otherwise false, with
// `problem` naming the syntax ("the Pixel Data is compressed in <its name>
// (<its UID>), which no codec here decodes").
bool CanReadPixels(E_TransferSyntax xfer, std::string& problem);

// False, with `problem` naming the syntax as CanReadPixels does, when the
// file `dataset` was read from declares a transfer syntax that the toolkit
// does not know (the High-Throughput JPEG 2000 ones, 1.2.840.10008.1.2.4.201
// to .203, among them): its data set is then read as Explicit VR Little
// Endian, and its compressed Pixel Data as if they were native.  True for
// a data set of no file.
bool KnownSyntax(DcmDataset* dataset, std::string& problem);
bool KnownSyntax(DcmFileFormat* file, std::string& problem);

// The syntax a new file made from a slice read in `xfer` is written in:
// the same syntax when it keeps every pixel value (native, deflated, JPEG
// lossless, JPEG-LS lossless, RLE, JPEG 2000 lossless only), Explicit VR
// Little Endian when it is lossy (JPEG 2000 Lossless or Lossy too), so that
// replaced pixels are never compressed with loss.
E_TransferSyntax OutputSyntax(E_TransferSyntax xfer);

// Turns the encapsulated Pixel Data of `dataset` into native pixels (Explicit
// VR Little Endian), decoded by the codec of its syntax; the compressed frames
// and the attributes that only encapsulated pixel data have (Extended Offset
// Table and its lengths) are dropped, and the data set reads from then on as if
// it had come uncompressed.  A slice decoded from a lossy syntax keeps, or is
// given, Lossy Image Compression "01".  Does nothing to native pixel data.
// False, with the reason, when the syntax has no codec or its data do not
// decode.
bool DecodePixels(DcmDataset* dataset, std::string& reason);

// How the new pixels of a slice are encoded: the transfer syntax, and for
// JPEG lossless the predictor (selection value, 1 to 7).
struct Encoding {
  E_TransferSyntax xfer = EXS_LittleEndianExplicit;
  int predictor = 1;
};

// The encoding of new pixels for a slice loaded as `dataset` (before its
// pixels are decoded): OutputSyntax of the syntax it was read in, and for
// JPEG lossless (process 14) the predictor of the slice's first frame, as
// its scan header gives it (1 when it cannot be read).
Encoding OutputEncoding(DcmDataset* dataset);

// Encodes the native pixels of `dataset` as `encoding` says, by the codec
// of its syntax (lossless: JPEG process 14 with the encoding's predictor
// and no point transform, JPEG-LS lossless, RLE), so that the data set is
// then written in that syntax.  The Derivation Description stays as it
// was (the codecs would note the compression in it).  A native syntax
// (deflated too) needs nothing here: the file is written in it.  False,
// with the reason, on failure.
bool EncodePixels(DcmDataset* dataset, const Encoding& encoding,
                  std::string& reason);

}  // namespace dcmlib

#endif  // DICOM_DCMCODEC_H
