// JPEG 2000 decoding and encoding with OpenJPEG, as codecs of the toolkit.
#include "dicom/j2kcodec.h"

#include <openjpeg.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcvrpobw.h"
#include "dcmtk/dcmdata/dcxfer.h"

namespace dcmlib {

namespace {

// ---------------------------------------------------------------------------
// OpenJPEG on memory

// A stream over bytes in memory: read from `input`, or written into
// `output` (growing it, seeks included).
struct Memory {
  const Uint8* input = nullptr;
  size_t size = 0;
  // The position shared by reading, writing, skipping and seeking. When writing it may stand past
  // the end of `output`: seeks and skips only move it, and the next write grows the vector.
  size_t at = 0;
  std::vector<Uint8>* output = nullptr;
};

// Copies what is left when fewer than `count` bytes remain, so a read may be short: with 10 bytes
// left, a request for 64 returns 10. Once nothing is left it returns -1 cast to OPJ_SIZE_T, which
// is how OpenJPEG recognises the end of a stream; a plain 0 would not say that.
OPJ_SIZE_T ReadMemory(void* buffer, OPJ_SIZE_T count, void* user) {
  Memory& m = *static_cast<Memory*>(user);
  if (m.at >= m.size) return static_cast<OPJ_SIZE_T>(-1);
  const size_t n = std::min<size_t>(count, m.size - m.at);
  std::memcpy(buffer, m.input + m.at, n);
  m.at += n;
  return n;
}

OPJ_SIZE_T WriteMemory(void* buffer, OPJ_SIZE_T count, void* user) {
  Memory& m = *static_cast<Memory*>(user);
  // The vector only grows. A write after a seek back overwrites bytes in place, as happens when a
  // length is filled in later, and a write after a seek forward leaves zeros in the gap.
  if (m.output->size() < m.at + count) m.output->resize(m.at + count);
  std::memcpy(m.output->data() + m.at, buffer, count);
  m.at += count;
  return count;
}

OPJ_OFF_T SkipMemory(OPJ_OFF_T count, void* user) {
  Memory& m = *static_cast<Memory*>(user);
  // The presence of `output` tells the two kinds of stream apart. An input may not skip backwards
  // or past its size; an output may go either way but not before its first byte. With `at` 5, a
  // skip of -6 fails and one of -5 lands on 0.
  if (m.output == nullptr) {
    if (count < 0 || m.at + static_cast<size_t>(count) > m.size) return -1;
  } else if (count < 0 && static_cast<size_t>(-count) > m.at) {
    return -1;
  }
  m.at = static_cast<size_t>(static_cast<OPJ_OFF_T>(m.at) + count);
  return count;
}

// Unlike a skip, the position counts from the start of the stream. An input may be placed exactly
// at its end, where the next read reports the end; an output may be placed anywhere from 0 on.
OPJ_BOOL SeekMemory(OPJ_OFF_T position, void* user) {
  Memory& m = *static_cast<Memory*>(user);
  if (position < 0 ||
      (m.output == nullptr && static_cast<size_t>(position) > m.size))
    return OPJ_FALSE;
  m.at = static_cast<size_t>(position);
  return OPJ_TRUE;
}

// The stream borrows `memory` and must not be used after it is gone. Returns null when OpenJPEG
// cannot create the stream, which both callers test together with the codec.
opj_stream_t* MemoryStream(Memory& memory, bool input) {
  opj_stream_t* stream =
      opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
  if (stream == nullptr) return nullptr;
  // The null third argument is the function that would free the user data. Without one, destroying
  // the stream leaves `memory` to its owner.
  opj_stream_set_user_data(stream, &memory, nullptr);
  if (input) {
    // OpenJPEG cannot learn the size from the callbacks. It needs the length to judge how many
    // bytes are left while it reads markers and tile parts.
    opj_stream_set_user_data_length(stream, memory.size);
    opj_stream_set_read_function(stream, ReadMemory);
  } else {
    opj_stream_set_write_function(stream, WriteMemory);
  }
  opj_stream_set_skip_function(stream, SkipMemory);
  opj_stream_set_seek_function(stream, SeekMemory);
  return stream;
}

// OpenJPEG's error messages, gathered into one line.
void OnError(const char* message, void* user) {
  // `user` is the `errors` string of the Run that listens. Messages arrive with a trailing
  // newline, which is trimmed so that several can be joined with "; " and end up in one condition
  // text.
  std::string& text = *static_cast<std::string*>(user);
  std::string line(message != nullptr ? message : "");
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.pop_back();
  if (line.empty()) return;
  if (!text.empty()) text += "; ";
  text += line;
}

void Ignore(const char*, void*) {}

// The codec, stream and image of one run, released together.
struct Run {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  std::string errors;
  // Whichever members were set are released on every return path, so the functions that use a Run
  // can leave at any failure. It owns raw pointers and must not be copied, or they would be
  // released twice.
  ~Run() {
    if (image != nullptr) opj_image_destroy(image);
    if (stream != nullptr) opj_stream_destroy(stream);
    if (codec != nullptr) opj_destroy_codec(codec);
  }
  // Call it once `codec` is known to be non-null and before the codec is set up, so that errors of
  // the setup are gathered as well. The codec keeps the address of `errors`, so the Run must stay
  // where it is from then on.
  void Listen() {
    opj_set_error_handler(codec, OnError, &errors);
    opj_set_warning_handler(codec, Ignore, nullptr);
    opj_set_info_handler(codec, Ignore, nullptr);
  }
  // With no message gathered the text is `what` alone, otherwise "what: first; second".
  std::string Why(const char* what) const {
    return errors.empty() ? std::string(what) : what + (": " + errors);
  }
};

// The first bytes of a JP2 file (its signature box); a bare code stream
// begins with SOC (FF 4F).
bool IsJp2File(const Uint8* bytes, size_t length) {
  static const Uint8 kSignature[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' '};
  // The length is tested first so that a stream shorter than the signature is not read past its
  // end.
  return length >= sizeof kSignature &&
         std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

}  // namespace

// An empty string means that the image matches. The precision may be either Bits Stored or Bits
// Allocated, since some streams declare the whole word: for 12 bits stored in 16, streams of 12
// and of 16 bits pass and one of 14 does not. DecodeFrameInto then checks the values of the wider
// kind against Bits Stored.
std::string J2KMismatch(const J2KImage& image, const J2KExpected& expected) {
  const unsigned rows = expected.rows, columns = expected.columns,
                 bitsStored = expected.bitsStored;
  const bool isSigned = expected.isSigned;
  if (image.components == 1 && image.columns == columns && image.rows == rows &&
      (image.precision == bitsStored ||
       image.precision == expected.bitsAllocated) &&
      image.isSigned == isSigned)
    return std::string();
  const auto describe = [](unsigned c, unsigned r, unsigned components,
                           unsigned bits, bool sign) {
    std::string text = std::to_string(c) + " x " + std::to_string(r) + ", " +
                       std::to_string(components) +
                       (components == 1 ? " component" : " components") +
                       " of " + std::to_string(bits) + " bits " +
                       (sign ? "signed" : "unsigned");
    return text;
  };
  return "the JPEG 2000 code stream holds " +
         describe(image.columns, image.rows, image.components, image.precision,
                  image.isSigned) +
         ", the header describes " +
         describe(columns, rows, 1, bitsStored, isSigned) +
         " (Columns x Rows, Samples per Pixel, Bits Stored, Pixel "
         "Representation)";
}

// Works in two stages: the main header fills `image`, which is compared with `expected` when that
// is given, and only then are the samples decoded. `pixels` gets the first component, row by row,
// columns x rows values. On false, `problem` holds the reason, `pixels` is untouched, and `image`
// may already hold what the header said.
bool DecodeJ2K(const unsigned char* bytes, size_t length,
               const J2KExpected* expected, J2KImage& image,
               std::vector<int>& pixels, std::string& problem) {
  if (bytes == nullptr || length < 2) {
    problem = "the JPEG 2000 code stream is empty";
    return false;
  }
  // Declared before `run` so that it is destroyed after it: the stream in `run` points at this
  // object.
  Memory memory;
  memory.input = bytes;
  memory.size = length;
  Run run;
  run.codec = opj_create_decompress(IsJp2File(bytes, length) ? OPJ_CODEC_JP2
                                                             : OPJ_CODEC_J2K);
  run.stream = MemoryStream(memory, true);
  if (run.codec == nullptr || run.stream == nullptr) {
    problem = "OpenJPEG cannot start decoding";
    return false;
  }
  run.Listen();
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(run.codec, &parameters) ||
      !opj_read_header(run.stream, run.codec, &run.image) ||
      run.image == nullptr) {
    problem = run.Why("the JPEG 2000 main header cannot be read");
    return false;
  }
  const opj_image_t& header = *run.image;
  image.components = header.numcomps;
  // The image area is given by two corners on the reference grid, so its size is their difference:
  // x0 = 8 and x1 = 520 make 512 columns. The values are unsigned, and the comparison keeps a
  // reversed area from wrapping to a huge size; it becomes 0 and is refused below.
  image.columns = header.x1 > header.x0 ? header.x1 - header.x0 : 0;
  image.rows = header.y1 > header.y0 ? header.y1 - header.y0 : 0;
  if (header.numcomps > 0 && header.comps != nullptr) {
    image.precision = header.comps[0].prec;
    image.isSigned = header.comps[0].sgnd != 0;
  }
  // The header is checked before anything is decoded, so a stream that
  // claims another (or a giant) image costs no decoding.
  if (expected != nullptr) {
    problem = J2KMismatch(image, *expected);
    if (!problem.empty()) return false;
  }
  // Still needed after the comparison above, because a caller may pass no `expected`.
  if (image.components < 1 || image.columns == 0 || image.rows == 0) {
    problem = "the JPEG 2000 code stream holds no image";
    return false;
  }
  if (!opj_decode(run.codec, run.stream, run.image) ||
      !opj_end_decompress(run.codec, run.stream)) {
    problem = run.Why("the JPEG 2000 code stream does not decode");
    return false;
  }
  const opj_image_comp_t& first = run.image->comps[0];
  const size_t count = static_cast<size_t>(image.columns) * image.rows;
  // The component has its own size, smaller than the image area when it is subsampled: 512 columns
  // at a step of 2 give w = 256. Copying `count` samples from such a component would read past its
  // data, so the sizes must agree first.
  if (first.data == nullptr || first.w != image.columns ||
      first.h != image.rows) {
    problem = "the JPEG 2000 code stream decodes to no full image";
    return false;
  }
  pixels.assign(first.data, first.data + count);
  return true;
}

namespace {

// ---------------------------------------------------------------------------
// The toolkit's codec interface

// The pixel description of the data set that holds the Pixel Data.
struct PixelDescription {
  Uint16 rows = 0, columns = 0, bitsAllocated = 0, bitsStored = 0, highBit = 0,
         representation = 0, samples = 1;
  Sint32 frames = 1;
  OFString photometric;
  // Bytes of one frame without padding. Describe lets only 8 and 16 bits allocated through, so
  // anything but 8 counts as two bytes: 512 x 512 at 16 bits is 524288.
  size_t FrameBytes() const {
    return static_cast<size_t>(rows) * columns * (bitsAllocated == 8 ? 1 : 2);
  }
};

// Every failure here carries the same module and code, so callers can tell them apart only by the
// text.
OFCondition Failure(const std::string& text) {
  return makeOFCondition(OFM_dcmdata, 0x0F50, OF_error, text.c_str());
}

// Pops from a copy, so the caller's stack stays as it was. The type of the object below the Pixel
// Data is tested before the cast; null stands for anything that is not a data set or item, and
// Describe turns it into a message.
DcmItem* ItemOf(const DcmStack& objStack) {
  DcmStack stack(objStack);
  stack.pop();  // the Pixel Data element
  DcmObject* object = stack.top();
  if (object == nullptr ||
      (object->ident() != EVR_dataset && object->ident() != EVR_item))
    return nullptr;
  return static_cast<DcmItem*>(object);
}

// Reads the attributes and refuses whatever the rest of the codec cannot handle. The later code
// relies on what holds after true: rows, columns and frames are at least 1, there is one sample of
// 8 or 16 bits allocated, and Bits Stored lies between 1 and Bits Allocated.
bool Describe(DcmItem* item, PixelDescription& d, std::string& problem) {
  if (item == nullptr) {
    problem = "the Pixel Data is not in a data set";
    return false;
  }
  item->findAndGetUint16(DCM_Rows, d.rows);
  item->findAndGetUint16(DCM_Columns, d.columns);
  item->findAndGetUint16(DCM_BitsAllocated, d.bitsAllocated);
  if (item->findAndGetUint16(DCM_BitsStored, d.bitsStored).bad())
    d.bitsStored = d.bitsAllocated;
  // Must follow Bits Stored, from which the default is derived: 12 bits stored give High Bit 11.
  if (item->findAndGetUint16(DCM_HighBit, d.highBit).bad())
    d.highBit = static_cast<Uint16>(d.bitsStored - 1);
  item->findAndGetUint16(DCM_PixelRepresentation, d.representation);
  item->findAndGetUint16(DCM_SamplesPerPixel, d.samples);
  // Read into a local so that `d.frames` keeps its 1 when Number of Frames is absent, as it is for
  // single-frame images.
  Sint32 frames = 1;
  if (item->findAndGetSint32(DCM_NumberOfFrames, frames).good())
    d.frames = frames;
  item->findAndGetOFString(DCM_PhotometricInterpretation, d.photometric);
  if (d.rows == 0 || d.columns == 0 || d.frames < 1) {
    problem = "the image has no pixels";
    return false;
  }
  if ((d.bitsAllocated != 8 && d.bitsAllocated != 16) || d.samples != 1) {
    problem =
        "JPEG 2000 is read and written here for one sample of 8 or 16 "
        "bits allocated, not " +
        std::to_string(d.samples) + " of " + std::to_string(d.bitsAllocated);
    return false;
  }
  // High Bit must be Bits Stored - 1, so that a sample begins at bit 0 of its word. FrameSamples
  // masks without shifting and depends on it.
  if (d.bitsStored < 1 || d.bitsStored > d.bitsAllocated ||
      d.highBit + 1 != d.bitsStored) {
    problem = "Bits Stored " + std::to_string(d.bitsStored) +
              " with High Bit " + std::to_string(d.highBit) +
              " do not describe JPEG 2000 samples";
    return false;
  }
  return true;
}

// True when a fragment's bytes end a code stream: EOC (FF D9), perhaps
// followed by the byte that pads a fragment to an even length.
bool EndsCodeStream(const Uint8* bytes, size_t length) {
  while (length > 0 && bytes[length - 1] == 0) --length;
  return length >= 2 && bytes[length - 2] == 0xFF && bytes[length - 1] == 0xD9;
}

// The code stream of frame `frame`: all fragments for a single frame, else
// the fragments from `start` (1 is the first after the offset table) to
// the one that ends the stream.  `start` becomes the fragment after it.
bool FrameStream(DcmPixelSequence* sequence, const PixelDescription& d,
                 Uint32 frame, Uint32& start, std::vector<Uint8>& stream,
                 std::string& problem) {
  stream.clear();
  const unsigned long count = sequence != nullptr ? sequence->card() : 0;
  // Item 0 of the sequence is the offset table, so a sequence with pixels has at least two items.
  if (count < 2) {
    problem = "the Pixel Data holds no fragment";
    return false;
  }
  // For one frame the search is skipped and all fragments are joined. With several frames, `start`
  // 0 asks the toolkit to find the first fragment, and any other value is taken as the place where
  // the previous call stopped. If frame 1 fills fragments 1 and 2, its call leaves `start` at 3
  // and frame 2 begins there without a search.
  if (d.frames == 1) {
    start = 1;
  } else if (start == 0 &&
             DcmCodec::determineStartFragment(frame, d.frames, sequence, start)
                 .bad()) {
    problem = "the fragments of frame " + std::to_string(frame + 1) +
              " cannot be found";
    return false;
  }
  for (Uint32 at = start; at < count; ++at) {
    DcmPixelItem* fragment = nullptr;
    Uint8* bytes = nullptr;
    if (sequence->getItem(fragment, at).bad() || fragment == nullptr) break;
    const Uint32 length = fragment->getLength();
    // An empty fragment is passed over instead of being read, since it may have no byte array to
    // return.
    if (length > 0 &&
        (fragment->getUint8Array(bytes).bad() || bytes == nullptr)) {
      problem = "fragment " + std::to_string(at) + " cannot be read";
      return false;
    }
    if (length > 0) stream.insert(stream.end(), bytes, bytes + length);
    start = at + 1;
    if (d.frames > 1 && length > 0 && EndsCodeStream(bytes, length)) break;
  }
  if (stream.empty()) {
    problem = "frame " + std::to_string(frame + 1) + " has no code stream";
    return false;
  }
  return true;
}

// Decodes frame `frame` into `out` (FrameBytes of d).
bool DecodeFrameInto(DcmPixelSequence* sequence, const PixelDescription& d,
                     bool lossy, Uint32 frame, Uint32& start, Uint8* out,
                     std::string& problem) {
  std::vector<Uint8> stream;
  if (!FrameStream(sequence, d, frame, start, stream, problem)) return false;
  J2KExpected expected;
  expected.rows = d.rows;
  expected.columns = d.columns;
  expected.bitsStored = d.bitsStored;
  expected.bitsAllocated = d.bitsAllocated;
  expected.isSigned = d.representation == 1;
  J2KImage image;
  std::vector<int> pixels;
  if (!DecodeJ2K(stream.data(), stream.size(), &expected, image, pixels,
                 problem))
    return false;
  const size_t count = pixels.size();
  // J2KMismatch has admitted only two precisions, so a wider one here is Bits Allocated, for
  // example 16 bits for 12 stored.
  if (image.precision > d.bitsStored) {
    // A stream of more bits than Bits Stored: its values must fit them.
    // Lossy compression may overshoot the range by a little, and those
    // values are clamped to it; a lossless stream that does not fit is
    // not the image the header describes.
    const int lo = d.representation == 1 ? -(1 << (d.bitsStored - 1)) : 0;
    const int hi = d.representation == 1 ? (1 << (d.bitsStored - 1)) - 1
                                         : (1 << d.bitsStored) - 1;
    size_t outside = 0;
    for (int& value : pixels) {
      if (value >= lo && value <= hi) continue;
      ++outside;
      value = std::min(hi, std::max(lo, value));
    }
    // `lossy` follows the transfer syntax and not the stream itself. In the lossy syntax the
    // clamped values are kept; in the lossless one even a single clamped sample refuses the frame.
    if (outside > 0 && !lossy) {
      problem = std::to_string(outside) +
                " samples of the JPEG 2000 code stream (of " +
                std::to_string(image.precision) + " bits) lie outside the " +
                std::to_string(d.bitsStored) + " bits stored";
      return false;
    }
  }
  // DecodeJ2K returned exactly rows x columns values, so the loops fill FrameBytes and no more.
  // The casts keep the low bits, which leaves a negative sample sign-extended over the whole word:
  // -200 is stored as 0xFF38, also when only 12 bits are stored.
  if (d.bitsAllocated == 8) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<Uint8>(pixels[i]);
  } else {
    Uint16* words = reinterpret_cast<Uint16*>(out);
    for (size_t i = 0; i < count; ++i)
      words[i] = static_cast<Uint16>(pixels[i]);
  }
  return true;
}

// The samples of one frame of native pixels as OpenJPEG takes them: the
// Bits Stored bits of each word or byte, sign-extended when signed.
void FrameSamples(const Uint8* frame, const PixelDescription& d,
                  OPJ_INT32* out) {
  const size_t count = static_cast<size_t>(d.rows) * d.columns;
  const unsigned bits = d.bitsStored;
  const Uint32 mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
  const Uint32 sign = 1u << (bits - 1);
  for (size_t i = 0; i < count; ++i) {
    Uint32 value = d.bitsAllocated == 8
                       ? frame[i]
                       : reinterpret_cast<const Uint16*>(frame)[i];
    // Bits above Bits Stored are dropped, whether they hold a sign extension or something else,
    // since the component is declared with Bits Stored as its precision.
    value &= mask;
    // Subtracts 2^bits when the sign bit is set. With 12 bits the mask is 0xFFF and the sign
    // 0x800, so 0xFF38 is masked to 0xF38 = 3896, and 3896 - 4095 - 1 = -200.
    if (d.representation == 1 && (value & sign) != 0)
      out[i] = static_cast<OPJ_INT32>(value) - static_cast<OPJ_INT32>(mask) - 1;
    else
      out[i] = static_cast<OPJ_INT32>(value);
  }
}

// One frame encoded as a JPEG 2000 code stream: one component, reversible
// 5/3, one quality layer, no quantization.
bool EncodeFrame(const Uint8* frame, const PixelDescription& d,
                 std::vector<Uint8>& stream, std::string& problem) {
  opj_image_cmptparm_t component;
  std::memset(&component, 0, sizeof component);
  component.dx = component.dy = 1;
  component.w = d.columns;
  component.h = d.rows;
  // The stream declares Bits Stored, not Bits Allocated, which is the first of the two precisions
  // that J2KMismatch accepts when the stream is decoded again.
  component.prec = d.bitsStored;
  component.sgnd = d.representation == 1 ? 1 : 0;
  Run run;
  run.image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
  if (run.image == nullptr) {
    problem = "OpenJPEG cannot hold the image";
    return false;
  }
  // opj_image_create sizes the component but does not set the image area, which the encoder takes
  // from these corners.
  run.image->x0 = run.image->y0 = 0;
  run.image->x1 = d.columns;
  run.image->y1 = d.rows;
  FrameSamples(frame, d, run.image->comps[0].data);

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;  // lossless
  // Makes the encoder allocate its layers by `tcp_rates`, so that the single layer and its rate of
  // 0 take effect.
  parameters.cp_disto_alloc = 1;
  parameters.irreversible = 0;  // the reversible 5/3 wavelet
  // As many resolutions as the smaller side allows (at most the default).
  const unsigned side = std::min<unsigned>(d.rows, d.columns);
  // Each resolution beyond the first halves the image, so n of them need a side of at least
  // 2^(n-1). Starting from 6, a side of 20 gives 32 > 20, then 16 <= 20, and stops at 5. The loop
  // ends at 1 for a side of one pixel.
  while (parameters.numresolution > 1 &&
         (1u << (parameters.numresolution - 1)) > side)
    --parameters.numresolution;

  Memory memory;
  memory.output = &stream;
  stream.clear();
  run.codec = opj_create_compress(OPJ_CODEC_J2K);
  run.stream = MemoryStream(memory, false);
  if (run.codec == nullptr || run.stream == nullptr) {
    problem = "OpenJPEG cannot start encoding";
    return false;
  }
  run.Listen();
  if (!opj_setup_encoder(run.codec, &parameters, run.image) ||
      !opj_start_compress(run.codec, run.image, run.stream) ||
      !opj_encode(run.codec, run.stream) ||
      !opj_end_compress(run.codec, run.stream)) {
    problem = run.Why("OpenJPEG cannot encode the frame");
    return false;
  }
  // The margin of 2 leaves room to pad an odd size to an even one and still stay below 0xFFFFFFFF,
  // which DICOM reserves for undefined length.
  if (stream.empty() ||
      stream.size() > std::numeric_limits<Uint32>::max() - 2) {
    problem = "OpenJPEG made no code stream of a size DICOM holds";
    return false;
  }
  return true;
}

// Holds no settings. The codec list takes a parameter object with each codec, and this one fills
// that place; the codec's methods ignore it.
class J2KCodecParameter : public DcmCodecParameter {
 public:
  DcmCodecParameter* clone() const override {
    return new J2KCodecParameter(*this);
  }
  const char* className() const override { return "J2KCodecParameter"; }
};

// Decodes JPEG 2000 pixel data of grey images in one syntax (4.90 or
// 4.91), and the 4.90 one encodes them too.
class J2KCodec : public DcmCodec {
 public:
  explicit J2KCodec(E_TransferSyntax syntax)
      : syntax_(syntax), lossy_(syntax == EXS_JPEG2000) {}

  OFCondition decode(const DcmRepresentationParameter*,
                     DcmPixelSequence* sequence, DcmPolymorphOBOW& uncompressed,
                     const DcmCodecParameter*, const DcmStack& objStack,
                     OFBool& removeOldRep) const override {
    // Tells the toolkit to keep the compressed pixels beside the decoded ones.
    removeOldRep = OFFalse;
    PixelDescription d;
    std::string problem;
    if (!Describe(ItemOf(objStack), d, problem)) return Failure(problem);
    const size_t frameBytes = d.FrameBytes();
    const size_t total = frameBytes * static_cast<size_t>(d.frames);
    // The limit keeps the padded length within the 32 bits of a DICOM length field, below the
    // reserved values at its top.
    if (total > 0xFFFFFFF0u) return Failure("the decoded pixels exceed 4 GB");
    // An even number of bytes, as DICOM values have.
    const Uint32 length = static_cast<Uint32>(total + (total & 1));
    Uint8* out = nullptr;
    OFCondition status = EC_Normal;
    // The array is made in the width of the samples, bytes or words. Only 8-bit data can have an
    // odd total: 3 x 3 pixels make 9 bytes, `length` is 10, and byte 9 is set to 0 below, as no
    // frame writes it.
    if (d.bitsAllocated == 8) {
      status = uncompressed.createUint8Array(length, out);
    } else {
      Uint16* words = nullptr;
      status = uncompressed.createUint16Array(length / 2, words);
      out = reinterpret_cast<Uint8*>(words);
    }
    if (status.bad() || out == nullptr)
      return status.bad() ? status : EC_MemoryExhausted;
    if (length > total) out[total] = 0;
    // Shared by all frames of the loop: 0 makes the first call look for its fragment, and each
    // call leaves it at the next frame's. The frames must therefore be decoded in order.
    Uint32 start = 0;
    for (Sint32 frame = 0; frame < d.frames; ++frame) {
      if (!DecodeFrameInto(sequence, d, lossy_, static_cast<Uint32>(frame),
                           start, out + frameBytes * static_cast<size_t>(frame),
                           problem))
        return Failure(d.frames == 1 ? problem
                                     : "frame " + std::to_string(frame + 1) +
                                           ": " + problem);
    }
    return EC_Normal;
  }

  // Decodes one frame, counted from 0, into the caller's buffer, which needs FrameBytes and no pad
  // byte. `startFragment` goes in and out: 0 asks for a search, and the value left behind serves
  // the call for the following frame. The colour model is handed back unchanged, since a single
  // grey component undergoes no colour conversion.
  OFCondition decodeFrame(const DcmRepresentationParameter*,
                          DcmPixelSequence* sequence, const DcmCodecParameter*,
                          DcmItem* dataset, Uint32 frameNo,
                          Uint32& startFragment, void* buffer, Uint32 bufSize,
                          OFString& decompressedColorModel) const override {
    PixelDescription d;
    std::string problem;
    if (!Describe(dataset, d, problem)) return Failure(problem);
    if (frameNo >= static_cast<Uint32>(d.frames))
      return Failure("no frame " + std::to_string(frameNo + 1));
    if (buffer == nullptr || bufSize < d.FrameBytes())
      return Failure("the frame buffer is too small");
    if (d.frames > 1 && startFragment == 0 &&
        DcmCodec::determineStartFragment(frameNo, d.frames, sequence,
                                         startFragment)
            .bad())
      return Failure("the fragments of frame " + std::to_string(frameNo + 1) +
                     " cannot be found");
    if (!DecodeFrameInto(sequence, d, lossy_, frameNo, startFragment,
                         static_cast<Uint8*>(buffer), problem))
      return Failure(problem);
    decompressedColorModel = d.photometric;
    return EC_Normal;
  }

  // Encodes each frame into one fragment of a new sequence. `length` counts bytes although the
  // pixels come as words, and 8-bit samples lie packed in them. `pixSeq` is set only at the end,
  // so a failure leaves it null and the caller with nothing to free.
  OFCondition encode(const Uint16* pixelData, const Uint32 length,
                     const DcmRepresentationParameter*,
                     DcmPixelSequence*& pixSeq, const DcmCodecParameter*,
                     DcmStack& objStack, OFBool& removeOldRep) const override {
    removeOldRep = OFFalse;
    pixSeq = nullptr;
    PixelDescription d;
    std::string problem;
    if (!Describe(ItemOf(objStack), d, problem)) return Failure(problem);
    const size_t frameBytes = d.FrameBytes();
    if (pixelData == nullptr ||
        length < frameBytes * static_cast<size_t>(d.frames))
      return Failure("the Pixel Data is shorter than its frames");
    const Uint8* bytes = reinterpret_cast<const Uint8*>(pixelData);
    DcmPixelSequence* sequence =
        new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    DcmPixelItem* offsets = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    // The offset table has to be the first item, so it goes in before any frame and is filled
    // after the last one, when the offsets are known. The sequence owns it from here on, and
    // deleting the sequence on failure frees it too.
    sequence->insert(offsets);
    DcmOffsetList offsetList;
    std::vector<Uint8> stream;
    for (Sint32 frame = 0; frame < d.frames; ++frame) {
      OFCondition status = EC_Normal;
      if (!EncodeFrame(bytes + frameBytes * static_cast<size_t>(frame), d,
                       stream, problem)) {
        status = Failure(problem);
      } else {
        // One fragment per frame.
        status = sequence->storeCompressedFrame(
            offsetList, stream.data(), static_cast<Uint32>(stream.size()), 0);
      }
      if (status.bad()) {
        delete sequence;
        return status;
      }
    }
    // The Basic Offset Table: empty for one frame, else the offset of
    // each frame's fragment.
    if (d.frames > 1) {
      const OFCondition status = offsets->createOffsetTable(offsetList);
      if (status.bad()) {
        delete sequence;
        return status;
      }
    }
    pixSeq = sequence;
    return EC_Normal;
  }

  OFCondition encode(const E_TransferSyntax, const DcmRepresentationParameter*,
                     DcmPixelSequence*, const DcmRepresentationParameter*,
                     DcmPixelSequence*&, const DcmCodecParameter*, DcmStack&,
                     OFBool&) const override {
    // Compressed pixels are decoded before they are encoded again.
    return EC_IllegalCall;
  }

  // Both codecs decode their own syntax to a native one, but only the lossless one accepts the way
  // back, since EncodeFrame writes only reversible streams. From one compressed syntax to another
  // the answer is false, in line with the encode above that returns EC_IllegalCall.
  OFBool canChangeCoding(const E_TransferSyntax from,
                         const E_TransferSyntax to) const override {
    const bool fromNative = DcmXfer(from).isNotEncapsulated();
    const bool toNative = DcmXfer(to).isNotEncapsulated();
    if (from == syntax_ && toNative) return OFTrue;
    return !lossy_ && fromNative && to == syntax_;
  }

  OFCondition determineDecompressedColorModel(
      const DcmRepresentationParameter*, DcmPixelSequence*,
      const DcmCodecParameter*, DcmItem* dataset,
      OFString& decompressedColorModel) const override {
    if (dataset == nullptr) return EC_IllegalParameter;
    return dataset->findAndGetOFString(DCM_PhotometricInterpretation,
                                       decompressedColorModel);
  }

 private:
  E_TransferSyntax syntax_;
  bool lossy_;
};

// The two codecs (4.90, 4.91) and the parameters they are registered with.
struct Registered {
  // Holds only codecs that the list accepted; those it refused are deleted at once.
  std::vector<J2KCodec*> codecs;
  J2KRepresentationParameter* representation = nullptr;
  J2KCodecParameter* parameter = nullptr;
};

Registered& TheCodecs() {
  static Registered registered;
  return registered;
}

// Each codec leaves the toolkit's list before it is deleted, so the list never points at a freed
// one. The two parameter objects go last because the registrations refer to them. The final
// assignment clears the pointers, so a second call would do nothing.
void DeregisterJpeg2000Codecs() {
  Registered& r = TheCodecs();
  for (J2KCodec* codec : r.codecs) {
    DcmCodecList::deregisterCodec(codec);
    delete codec;
  }
  delete r.representation;
  delete r.parameter;
  r = Registered();
}

}  // namespace

DcmRepresentationParameter* J2KRepresentationParameter::clone() const {
  return new J2KRepresentationParameter(*this);
}

const char* J2KRepresentationParameter::className() const {
  return "J2KRepresentationParameter";
}

OFBool J2KRepresentationParameter::operator==(
    const DcmRepresentationParameter& other) const {
  // The class has no settings to compare, so any two objects with the same class name are equal.
  return std::strcmp(other.className(), className()) == 0;
}

void RegisterJpeg2000Codecs() {
  static std::once_flag once;
  // Runs once however many threads or commands call it; later calls return without effect. A codec
  // that the list refuses is dropped without a message, and the other one is still tried.
  std::call_once(once, [] {
    Registered& r = TheCodecs();
    r.representation = new J2KRepresentationParameter;
    r.parameter = new J2KCodecParameter;
    for (E_TransferSyntax syntax : {EXS_JPEG2000LosslessOnly, EXS_JPEG2000}) {
      J2KCodec* codec = new J2KCodec(syntax);
      if (DcmCodecList::registerCodec(codec, r.representation, r.parameter)
              .good()) {
        r.codecs.push_back(codec);
      } else {
        delete codec;
      }
    }
    // TheCodecs was first called above, so its static object is older than this handler. Exit work
    // runs in reverse order, so the handler still finds the object alive.
    std::atexit(DeregisterJpeg2000Codecs);
  });
}

}  // namespace dcmlib
