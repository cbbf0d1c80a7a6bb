// Compressed pixel data: which syntaxes are read and written, decoding
// pydicom's compressed samples, and pixels that survive encoding exactly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dicom/dcmcodec.h"
#include "tests/dicom/fixtures.h"

namespace {

// The native pixel words of a data set, or none.
std::vector<Uint16> Words(DcmDataset* dataset) {
  const Uint16* words = nullptr;
  unsigned long count = 0;
  if (dataset->findAndGetUint16Array(DCM_PixelData, words, &count).bad() ||
      words == nullptr)
    return {};
  return std::vector<Uint16>(words, words + count);
}

// Writes dcm to path in xfer and loads it back as the loader of a series does.
std::unique_ptr<DcmFileFormat> SaveAndLoad(DcmFileFormat& dcm,
                                           const std::string& path,
                                           E_TransferSyntax xfer) {
  EXPECT_TRUE(dcm.saveFile(path.c_str(), xfer).good()) << path;
  auto back = std::make_unique<DcmFileFormat>();
  std::string name = path;
  EXPECT_TRUE(dcmlib::LoadDcmFile(&name[0], *back).good()) << path;
  return back;
}

TEST(Codecs, SyntaxesReadAndWritten) {
  struct Case {
    E_TransferSyntax xfer;
    bool read;
    E_TransferSyntax written;
  };
  const Case cases[] = {
      {EXS_LittleEndianImplicit, true, EXS_LittleEndianImplicit},
      {EXS_BigEndianExplicit, true, EXS_BigEndianExplicit},
      {EXS_DeflatedLittleEndianExplicit, true,
       EXS_DeflatedLittleEndianExplicit},
      {EXS_JPEGProcess14SV1, true, EXS_JPEGProcess14SV1},
      {EXS_JPEGProcess14, true, EXS_JPEGProcess14},
      {EXS_JPEGLSLossless, true, EXS_JPEGLSLossless},
      {EXS_RLELossless, true, EXS_RLELossless},
      // Lossy syntaxes are read; new pixels go out uncompressed.
      {EXS_JPEGProcess1, true, EXS_LittleEndianExplicit},
      {EXS_JPEGProcess2_4, true, EXS_LittleEndianExplicit},
      {EXS_JPEGLSLossy, true, EXS_LittleEndianExplicit},
      {EXS_JPEG2000LosslessOnly, true, EXS_JPEG2000LosslessOnly},
      {EXS_JPEG2000, true, EXS_LittleEndianExplicit},
      {EXS_JPEG2000Multicomponent, false, EXS_LittleEndianExplicit},
      {EXS_MPEG2MainProfileAtMainLevel, false, EXS_LittleEndianExplicit},
  };
  for (const Case& c : cases) {
    std::string problem;
    const std::string name = DcmXfer(c.xfer).getXferName();
    EXPECT_EQ(dcmlib::CanReadPixels(c.xfer, problem), c.read) << name;
    EXPECT_EQ(dcmlib::OutputSyntax(c.xfer), c.written) << name;
    if (!c.read) {
      EXPECT_NE(problem.find(name), std::string::npos) << problem;
      EXPECT_NE(problem.find(DcmXfer(c.xfer).getXferID()), std::string::npos)
          << problem;
    }
  }
}

// pydicom's compressed copies of MR_small decode to its own pixels, and
// the data set then reads as native Explicit VR Little Endian.
TEST(Codecs, DecodesPydicomSamplesToTheUncompressedPixels) {
  const std::vector<Uint16> want =
      Words(LoadSample("MR_small.dcm")->getDataset());
  ASSERT_EQ(want.size(), 64u * 64u);
  for (const char* sample :
       {"MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm",
        "MR_small_jp2klossless.dcm"}) {
    DcmFileFormat dcm;
    std::string path = SampleFile(sample);
    ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], dcm).good()) << sample;
    std::string reason;
    ASSERT_TRUE(dcmlib::DecodePixels(dcm.getDataset(), reason))
        << sample << ": " << reason;
    EXPECT_EQ(dcm.getDataset()->getOriginalXfer(), EXS_LittleEndianExplicit);
    EXPECT_EQ(Words(dcm.getDataset()), want) << sample;
  }
}

// New pixels encoded in each lossless syntax come back word for word, and
// the file is written in that syntax: every 16-bit value (signed), and
// 12-bit signed values sign-extended to the word, extremes included (the
// JPEG-LS encoder's cooked mode stopped the process on those).
TEST(Codecs, LosslessEncodingKeepsEveryValue) {
  TempDir dir;
  std::vector<Uint16> full(64 * 64), twelve(64 * 64);
  for (size_t i = 0; i < full.size(); ++i) {
    full[i] = static_cast<Uint16>(i * 977u + (i % 7) * 40000u);
    const int value = static_cast<int>((i * 613u) % 4096u) - 2048;
    twelve[i] = static_cast<Uint16>(static_cast<Sint16>(value));
  }
  full[0] = 0x8000;  // -32768
  full[1] = 0x7FFF;
  twelve[0] = 0xF800;  // -2048
  twelve[1] = 0x07FF;
  const struct {
    const char* bits;
    const std::vector<Uint16>& plane;
  } planes[] = {{"16", full}, {"12", twelve}};
  for (const auto& p : planes) {
    for (E_TransferSyntax xfer :
         {EXS_JPEGProcess14SV1, EXS_JPEGProcess14, EXS_JPEGLSLossless,
          EXS_RLELossless, EXS_JPEG2000LosslessOnly,
          EXS_DeflatedLittleEndianExplicit}) {
      const std::string name =
          std::string(DcmXfer(xfer).getXferName()) + ", " + p.bits + " bits";
      std::unique_ptr<DcmFileFormat> dcm = LoadSample(
          "MR_small.dcm",
          {{DCM_BitsStored, p.bits},
           {DCM_HighBit, p.bits == std::string("12") ? "11" : "15"}});
      DcmDataset* ds = dcm->getDataset();
      ASSERT_TRUE(ds->putAndInsertUint16Array(DCM_PixelData, p.plane.data(),
                                              p.plane.size())
                      .good());
      std::string reason;
      ASSERT_TRUE(dcmlib::EncodePixels(ds, {xfer, 1}, reason))
          << name << reason;
      // Encoded pixels make the data set one of that syntax; a native
      // syntax (deflated) is chosen when the file is written.
      if (DcmXfer(xfer).isEncapsulated()) {
        EXPECT_EQ(ds->getOriginalXfer(), xfer) << name;
      }
      const std::string path = dir / (std::string(DcmXfer(xfer).getXferID()) +
                                      "-" + p.bits + ".dcm");
      std::unique_ptr<DcmFileFormat> back = SaveAndLoad(*dcm, path, xfer);
      EXPECT_EQ(back->getDataset()->getOriginalXfer(), xfer) << name;
      ASSERT_TRUE(dcmlib::DecodePixels(back->getDataset(), reason))
          << name << reason;
      EXPECT_EQ(Words(back->getDataset()), p.plane) << name;
    }
  }
}

// New pixels of a JPEG lossless (process 14) slice are encoded with the
// predictor the slice was encoded with.
TEST(Codecs, JpegLosslessKeepsThePredictor) {
  TempDir dir;
  for (int predictor : {1, 6, 7}) {
    std::unique_ptr<DcmFileFormat> dcm = LoadSample("MR_small.dcm");
    std::string reason;
    ASSERT_TRUE(dcmlib::EncodePixels(dcm->getDataset(),
                                     {EXS_JPEGProcess14, predictor}, reason))
        << reason;
    std::unique_ptr<DcmFileFormat> back = SaveAndLoad(
        *dcm, dir / (std::to_string(predictor) + ".dcm"), EXS_JPEGProcess14);
    const dcmlib::Encoding encoding =
        dcmlib::OutputEncoding(back->getDataset());
    EXPECT_EQ(encoding.xfer, EXS_JPEGProcess14);
    EXPECT_EQ(encoding.predictor, predictor);
  }
  DcmFileFormat ls;
  std::string path = SampleFile("MR_small_jpeg_ls_lossless.dcm");
  ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], ls).good());
  EXPECT_EQ(dcmlib::OutputEncoding(ls.getDataset()).xfer, EXS_JPEGLSLossless);
}

// A lossy reference decodes, keeps Lossy Image Compression "01" and is
// written uncompressed.
TEST(Codecs, LossyReferenceIsDecodedAndMarked) {
  DcmFileFormat dcm;
  std::string path = SampleFile("JPGExtended.dcm");
  ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], dcm).good());
  DcmDataset* ds = dcm.getDataset();
  ds->findAndDeleteElement(DCM_LossyImageCompression);
  std::string reason;
  ASSERT_TRUE(dcmlib::DecodePixels(ds, reason)) << reason;
  EXPECT_EQ(ds->getOriginalXfer(), EXS_LittleEndianExplicit);
  EXPECT_EQ(Text(ds, DCM_LossyImageCompression), "01");
  EXPECT_EQ(Words(ds).size(), 1024u * 256u);
}

// Damaged compressed data and a syntax without codec fail with a reason,
// never a crash.
TEST(Codecs, DamagedOrUndecodableDataAreRefused) {
  DcmFileFormat dcm;
  std::string path = SampleFile("MR_small_jpeg_ls_lossless.dcm");
  ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], dcm).good());
  DcmDataset* ds = dcm.getDataset();
  DcmElement* element = nullptr;
  ASSERT_TRUE(ds->findAndGetElement(DCM_PixelData, element).good());
  DcmPixelSequence* sequence = nullptr;
  ASSERT_TRUE(
      static_cast<DcmPixelData*>(element)
          ->getEncapsulatedRepresentation(EXS_JPEGLSLossless, nullptr, sequence)
          .good());
  DcmPixelItem* fragment = nullptr;
  ASSERT_TRUE(sequence->getItem(fragment, 1).good());
  Uint8* bytes = nullptr;
  ASSERT_TRUE(fragment->getUint8Array(bytes).good());
  const std::vector<Uint8> half(bytes,
                                bytes + fragment->getLength() / 2 / 2 * 2);
  ASSERT_TRUE(fragment->putUint8Array(half.data(), half.size()).good());
  std::string reason;
  EXPECT_FALSE(dcmlib::DecodePixels(ds, reason));
  EXPECT_NE(reason.find("JPEG-LS"), std::string::npos) << reason;

  // A JPEG 2000 stream cut short, and one whose image is not the one the
  // header describes (pydicom's sample of an unsigned stream under Pixel
  // Representation 1).
  DcmFileFormat cut;
  path = SampleFile("MR_small_jp2klossless.dcm");
  ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], cut).good());
  ASSERT_TRUE(
      cut.getDataset()->findAndGetElement(DCM_PixelData, element).good());
  ASSERT_TRUE(static_cast<DcmPixelData*>(element)
                  ->getEncapsulatedRepresentation(EXS_JPEG2000LosslessOnly,
                                                  nullptr, sequence)
                  .good());
  ASSERT_TRUE(sequence->getItem(fragment, 1).good());
  ASSERT_TRUE(fragment->getUint8Array(bytes).good());
  const std::vector<Uint8> head(bytes, bytes + 200);
  ASSERT_TRUE(fragment->putUint8Array(head.data(), head.size()).good());
  reason.clear();
  EXPECT_FALSE(dcmlib::DecodePixels(cut.getDataset(), reason));
  EXPECT_NE(reason.find("JPEG 2000 (Lossless only) Pixel Data cannot be "
                        "decoded: the JPEG 2000 code stream does not decode"),
            std::string::npos)
      << reason;

  DcmFileFormat mismatch;
  path = SampleFile("J2K_pixelrep_mismatch.dcm");
  ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], mismatch).good());
  reason.clear();
  EXPECT_FALSE(dcmlib::DecodePixels(mismatch.getDataset(), reason));
  EXPECT_NE(reason.find("code stream holds 512 x 512, 1 component of 13 bits "
                        "unsigned, the header describes 512 x 512, 1 "
                        "component of 13 bits signed"),
            std::string::npos)
      << reason;
}

// 8-bit pixels, signed or not, go through JPEG 2000 byte for byte, as a
// frame each of a multi-frame image with its Basic Offset Table.
TEST(Codecs, Jpeg2000KeepsEveryByte) {
  TempDir dir;
  for (const char* representation : {"0", "1"}) {
    SCOPED_TRACE(representation);
    std::unique_ptr<DcmFileFormat> dcm =
        LoadSample("MR_small.dcm", {{DCM_BitsAllocated, "8"},
                                    {DCM_BitsStored, "8"},
                                    {DCM_HighBit, "7"},
                                    {DCM_PixelRepresentation, representation},
                                    {DCM_NumberOfFrames, "3"}});
    DcmDataset* ds = dcm->getDataset();
    std::vector<Uint8> plane(3 * 64 * 64);
    for (size_t i = 0; i < plane.size(); ++i)
      plane[i] = static_cast<Uint8>(i * 37u + i / 4096u);
    plane[0] = 0x80;
    plane[1] = 0x7F;
    plane[2] = 0xFF;
    ASSERT_TRUE(
        ds->putAndInsertUint8Array(DCM_PixelData, plane.data(), plane.size())
            .good());
    std::string reason;
    ASSERT_TRUE(dcmlib::EncodePixels(ds, {EXS_JPEG2000LosslessOnly, 1}, reason))
        << reason;
    std::unique_ptr<DcmFileFormat> back =
        SaveAndLoad(*dcm, dir / (std::string(representation) + ".dcm"),
                    EXS_JPEG2000LosslessOnly);
    DcmElement* element = nullptr;
    DcmPixelSequence* sequence = nullptr;
    DcmPixelItem* table = nullptr;
    ASSERT_TRUE(
        back->getDataset()->findAndGetElement(DCM_PixelData, element).good());
    ASSERT_TRUE(static_cast<DcmPixelData*>(element)
                    ->getEncapsulatedRepresentation(EXS_JPEG2000LosslessOnly,
                                                    nullptr, sequence)
                    .good());
    EXPECT_EQ(sequence->card(), 4u);  // the table and a fragment per frame
    ASSERT_TRUE(sequence->getItem(table, 0).good());
    EXPECT_EQ(table->getLength(), 12u);
    ASSERT_TRUE(dcmlib::DecodePixels(back->getDataset(), reason)) << reason;
    const Uint8* bytes = nullptr;
    unsigned long count = 0;
    ASSERT_TRUE(back->getDataset()
                    ->findAndGetUint8Array(DCM_PixelData, bytes, &count)
                    .good());
    ASSERT_EQ(count, plane.size());
    EXPECT_EQ(std::vector<Uint8>(bytes, bytes + count), plane);
  }
}

}  // namespace
