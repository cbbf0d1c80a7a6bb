// Decoding and encoding compressed pixel data with DCMTK's codecs.
#include "dicom/dcmcodec.h"

#include <memory>
#include <mutex>
#include <string>

#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcrledrg.h"
#include "dcmtk/dcmdata/dcrleerg.h"
#include "dcmtk/dcmdata/dcrlerp.h"
#include "dcmtk/dcmjpeg/djdecode.h"
#include "dcmtk/dcmjpeg/djencode.h"
#include "dcmtk/dcmjpeg/djrplol.h"
#include "dcmtk/dcmjpls/djdecode.h"
#include "dcmtk/dcmjpls/djencode.h"
#include "dcmtk/dcmjpls/djrparam.h"
#include "dicom/j2kcodec.h"

namespace dcmlib {

namespace {

DcmPixelData* PixelDataOf(DcmDataset* dataset) {
  DcmElement* element = nullptr;
  if (dataset == nullptr ||
      dataset->findAndGetElement(DCM_PixelData, element, OFFalse).bad() ||
      element == nullptr || element->ident() != EVR_PixelData)
    return nullptr;
  return static_cast<DcmPixelData*>(element);
}

// The codec parameters that keep every pixel value of `xfer`; null for a
// syntax that is not encoded here.
std::unique_ptr<DcmRepresentationParameter> LosslessParameters(
    E_TransferSyntax xfer, int predictor = 1) {
  switch (xfer) {
    case EXS_JPEGProcess14SV1:
      // First-order prediction (selection value 1), no point transform.
      return std::make_unique<DJ_RPLossless>(1, 0);
    case EXS_JPEGProcess14:
      return std::make_unique<DJ_RPLossless>(predictor, 0);
    case EXS_JPEGLSLossless:
      return std::make_unique<DJLSRepresentationParameter>(0, OFTrue);
    case EXS_RLELossless:
      return std::make_unique<DcmRLERepresentationParameter>();
    case EXS_JPEG2000LosslessOnly:
      return std::make_unique<J2KRepresentationParameter>();
    default:
      return nullptr;
  }
}

// The selection value of the first scan header (SOS) of a JPEG stream:
// the byte after its component list; 0 when there is none.
int ScanPredictor(const Uint8* bytes, size_t length) {
  size_t at = 2;  // after SOI
  while (at + 4 <= length) {
    if (bytes[at] != 0xFF) return 0;
    const Uint8 marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const size_t segment =
        (static_cast<size_t>(bytes[at + 2]) << 8) | bytes[at + 3];
    if (marker == 0xDA) {
      const size_t components = at + 4 < length ? bytes[at + 4] : 0;
      const size_t ss = at + 5 + 2 * components;
      return segment >= 6 + 2 * components && ss < length ? bytes[ss] : 0;
    }
    at += 2 + segment;
  }
  return 0;
}

// Checks the 64-byte header of each RLE frame (its first fragment): a
// segment count of 1 to 15, and offsets that start at 64, grow, and lie in
// the fragment.  The decoder would otherwise read a segment from inside
// the header, or from the next frame, and give wrong pixels without a word.
bool CheckRleHeaders(DcmPixelData* pixels, long frames, std::string& reason) {
  DcmPixelSequence* sequence = nullptr;
  if (pixels->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, sequence)
          .bad() ||
      sequence == nullptr)
    return true;  // left to the decoder, which names what it misses
  const unsigned long items = sequence->card();
  // Item 0 is the offset table; a frame per fragment is the rule, and of
  // any other split only the first fragment's header is known.
  const unsigned long checked =
      frames > 0 && items == static_cast<unsigned long>(frames) + 1 ? items : 2;
  for (unsigned long k = 1; k < checked && k < items; ++k) {
    DcmPixelItem* fragment = nullptr;
    Uint8* bytes = nullptr;
    if (sequence->getItem(fragment, k).bad() || fragment == nullptr) continue;
    const Uint32 length = fragment->getLength();
    if (fragment->getUint8Array(bytes).bad() || bytes == nullptr) continue;
    const std::string frame = "frame " + std::to_string(k) + ": ";
    const auto word = [bytes](size_t i) {
      return static_cast<Uint32>(bytes[4 * i]) | bytes[4 * i + 1] << 8 |
             bytes[4 * i + 2] << 16 |
             static_cast<Uint32>(bytes[4 * i + 3]) << 24;
    };
    if (length < 64) {
      reason = frame + "the RLE data holds " + std::to_string(length) +
               " bytes, less than its 64-byte header";
      return false;
    }
    const Uint32 segments = word(0);
    if (segments < 1 || segments > 15) {
      reason = frame + "the RLE header counts " + std::to_string(segments) +
               " segments (1 to 15 can be)";
      return false;
    }
    Uint32 previous = 0;
    for (Uint32 n = 1; n <= segments; ++n) {
      const Uint32 offset = word(n);
      const std::string which = frame + "RLE segment " + std::to_string(n) +
                                " starts at byte " + std::to_string(offset);
      if (offset < 64) {
        reason = which + ", inside the 64-byte RLE header";
        return false;
      }
      if (n == 1 && offset != 64) {
        reason = which + ", not right after the 64-byte RLE header";
        return false;
      }
      if (offset <= previous) {
        reason = which + ", not after the segment before it";
        return false;
      }
      if (offset >= length) {
        reason = which + ", past the " + std::to_string(length) +
                 " bytes of its fragment";
        return false;
      }
      previous = offset;
    }
  }
  return true;
}

}  // namespace

void RegisterCodecs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The decoders leave the SOP Instance UID and the photometric
    // interpretation of a monochrome image as they are.
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    // The JPEG encoder compresses the stored pixel values as they are
    // ("true lossless"), not a rendering of them.
    DJEncoderRegistration::registerCodecs();
    // JPEG-LS in raw mode, as dcmcjpls does by default: the stored words
    // as they are (the cooked mode's rendering of signed pixels of fewer
    // than 16 bits makes CharLS stop the process).
    DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFFalse);
    DcmRLEEncoderRegistration::registerCodecs();
    // JPEG 2000 on OpenJPEG: decoding both syntaxes, encoding the
    // lossless one.
    RegisterJpeg2000Codecs();
  });
}

bool CanReadPixels(E_TransferSyntax xfer, std::string& problem) {
  const DcmXfer syntax(xfer);
  if (syntax.isNotEncapsulated() && xfer != EXS_Unknown) return true;
  RegisterCodecs();
  if (syntax.isEncapsulated() &&
      DcmCodecList::canChangeCoding(xfer, EXS_LittleEndianExplicit))
    return true;
  problem = std::string("the Pixel Data is compressed in ") +
            syntax.getXferName() + " (" + syntax.getXferID() +
            "), which no codec here decodes";
  return false;
}

bool KnownSyntax(DcmDataset* dataset, std::string& problem) {
  DcmObject* parent = dataset != nullptr ? dataset->getParent() : nullptr;
  if (parent == nullptr || parent->ident() != EVR_fileFormat) return true;
  return KnownSyntax(static_cast<DcmFileFormat*>(parent), problem);
}

bool KnownSyntax(DcmFileFormat* file, std::string& problem) {
  DcmMetaInfo* meta = file != nullptr ? file->getMetaInfo() : nullptr;
  OFString uid;
  if (meta == nullptr ||
      meta->findAndGetOFString(DCM_TransferSyntaxUID, uid).bad() ||
      uid.empty() || DcmXfer(uid.c_str()).getXfer() != EXS_Unknown)
    return true;
  static const struct {
    const char* uid;
    const char* name;
  } kNames[] = {
      {"1.2.840.10008.1.2.4.201", "High-Throughput JPEG 2000 (Lossless Only)"},
      {"1.2.840.10008.1.2.4.202",
       "High-Throughput JPEG 2000 with RPCL Options (Lossless Only)"},
      {"1.2.840.10008.1.2.4.203", "High-Throughput JPEG 2000"},
  };
  std::string name = "a transfer syntax unknown here";
  for (const auto& known : kNames)
    if (uid == known.uid) name = known.name;
  problem = "the Pixel Data is compressed in " + name + " (" + uid.c_str() +
            "), which no codec here decodes";
  return false;
}

E_TransferSyntax OutputSyntax(E_TransferSyntax xfer) {
  const DcmXfer syntax(xfer);
  if (syntax.isNotEncapsulated()) return xfer;
  if (LosslessParameters(xfer) != nullptr) return xfer;
  return EXS_LittleEndianExplicit;
}

Encoding OutputEncoding(DcmDataset* dataset) {
  Encoding encoding;
  if (dataset == nullptr) return encoding;
  const E_TransferSyntax xfer = dataset->getOriginalXfer();
  encoding.xfer = OutputSyntax(xfer);
  DcmPixelData* pixels = PixelDataOf(dataset);
  DcmPixelSequence* sequence = nullptr;
  DcmPixelItem* fragment = nullptr;
  Uint8* bytes = nullptr;
  if (xfer != EXS_JPEGProcess14 || pixels == nullptr ||
      pixels->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() ||
      sequence == nullptr || sequence->getItem(fragment, 1).bad() ||
      fragment == nullptr || fragment->getUint8Array(bytes).bad() ||
      bytes == nullptr)
    return encoding;
  const int predictor = ScanPredictor(bytes, fragment->getLength());
  if (predictor >= 1 && predictor <= 7) encoding.predictor = predictor;
  return encoding;
}

bool DecodePixels(DcmDataset* dataset, std::string& reason) {
  if (dataset == nullptr) {
    reason = "the file holds no data set";
    return false;
  }
  const E_TransferSyntax xfer = dataset->getOriginalXfer();
  const DcmXfer syntax(xfer);
  if (!syntax.isEncapsulated()) return true;
  if (!CanReadPixels(xfer, reason)) return false;
  DcmPixelData* pixels = PixelDataOf(dataset);
  if (pixels == nullptr) {
    reason = "the file has no Pixel Data";
    return false;
  }
  if (xfer == EXS_RLELossless) {
    long frames = 1;
    if (dataset->findAndGetLongInt(DCM_NumberOfFrames, frames).bad())
      frames = 1;
    std::string why;
    if (!CheckRleHeaders(pixels, frames, why)) {
      reason = std::string("the ") + syntax.getXferName() +
               " Pixel Data cannot be decoded: " + why;
      return false;
    }
  }
  const OFCondition status =
      dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
  if (status.bad() ||
      !dataset->hasRepresentation(EXS_LittleEndianExplicit, nullptr)) {
    reason = std::string("the ") + syntax.getXferName() +
             " Pixel Data cannot be decoded: " +
             (status.bad() ? status.text() : "no native pixels result");
    return false;
  }
  // Only the native pixels stay: a compressed copy kept beside them would
  // be written instead of pixels changed later.
  pixels->removeAllButCurrentRepresentations();
  dataset->findAndDeleteElement(DCM_ExtendedOffsetTable);
  dataset->findAndDeleteElement(DCM_ExtendedOffsetTableLengths);
  if (syntax.isLossy()) {
    // The image has been through lossy compression, whatever it is
    // written in next.
    OFString lossy;
    if (dataset->findAndGetOFString(DCM_LossyImageCompression, lossy).bad() ||
        lossy != "01")
      dataset->putAndInsertString(DCM_LossyImageCompression, "01", OFTrue);
  }
  dataset->updateOriginalXfer();
  return true;
}

bool EncodePixels(DcmDataset* dataset, const Encoding& encoding,
                  std::string& reason) {
  const E_TransferSyntax xfer = encoding.xfer;
  if (dataset == nullptr) {
    reason = "the file holds no data set";
    return false;
  }
  const DcmXfer syntax(xfer);
  if (syntax.isNotEncapsulated()) return true;
  const std::unique_ptr<DcmRepresentationParameter> parameters =
      LosslessParameters(xfer, encoding.predictor);
  if (parameters == nullptr) {
    reason = std::string("new pixels are not written in ") +
             syntax.getXferName() + ": it is not lossless";
    return false;
  }
  RegisterCodecs();
  DcmPixelData* pixels = PixelDataOf(dataset);
  if (pixels == nullptr) {
    reason = "the file has no Pixel Data";
    return false;
  }
  // The JPEG and JPEG-LS encoders put a note of the compression before the
  // Derivation Description; a lossless compression derives nothing, so the
  // description stays as it was (the reference's, or --derived's).
  OFString description;
  const bool described =
      dataset->findAndGetOFString(DCM_DerivationDescription, description)
          .good();
  const OFCondition status =
      dataset->chooseRepresentation(xfer, parameters.get());
  if (described) {
    dataset->putAndInsertString(DCM_DerivationDescription, description.c_str(),
                                OFTrue);
  } else {
    dataset->findAndDeleteElement(DCM_DerivationDescription);
  }
  if (status.bad() || !dataset->hasRepresentation(xfer, parameters.get())) {
    reason = std::string("the pixels cannot be encoded in ") +
             syntax.getXferName() + ": " +
             (status.bad() ? status.text() : "the codec made no data");
    return false;
  }
  // The native pixels are not needed once encoded.
  pixels->removeAllButCurrentRepresentations();
  dataset->updateOriginalXfer();
  return true;
}

}  // namespace dcmlib
