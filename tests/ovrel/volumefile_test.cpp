// Volume files by name: names and formats, every format written and read
// back with its frames, mapping and scaling, and writes that fail.
#include "ovrel/volumefile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "tests/common/testkit.h"

namespace {

// Volume files are written, read and streamed here by name, with the format chosen on output and
// worked out from the name or contents on input. Most tests build frames in memory, let
// WriteVolumeFile create them under a root in a temporary folder, then open them with
// OpenVolumeFile or OpenVolumeStream and compare voxels, header fields and the folder's listing.
// The stream tests use a whole read of the same file as their reference. Failures come back as
// false with a reason, whose wording the tests check.
TEST(VolumeNames, RootsAndFormatsOfNames) {
  struct Case {
    std::string name, stripped, root;
    VolumeFormat format;
  };
  // The stripped name and the root differ only when the extension is unknown, as for "vol.v2". A
  // dot in a folder name must not count, as in "d.v2/x.nii". With nothing before it, ".nii" is not
  // taken for an extension, so the strip keeps it while the root, cut at its only dot, is empty.
  const std::vector<Case> cases = {
      {"x.nii.gz", "x", "x", VolumeFormat::kNiftiGz},
      {"d.v2/x.nii", "d.v2/x", "d.v2/x", VolumeFormat::kNifti},
      {"x.hdr", "x", "x", VolumeFormat::kAnalyze},
      {"x.img", "x", "x", VolumeFormat::kAnalyze},
      {"a.b.4dfp.img", "a.b", "a.b", VolumeFormat::kFourdfp},
      {"x.4dfp.ifh", "x", "x", VolumeFormat::kFourdfp},
      // No known extension: kept, or cut at the last '.' for the root.
      {"vol", "vol", "vol", VolumeFormat::kNone},
      {"vol.v2", "vol.v2", "vol", VolumeFormat::kNone},
      {".nii", ".nii", "", VolumeFormat::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripVolumeExtension(c.name), c.stripped);
    EXPECT_EQ(VolumeRoot(c.name), c.root);
    EXPECT_EQ(FormatOfName(c.name), c.format);
  }
}

// Two frames of 3 x 4 x 5 voxels, each voxel different.
std::vector<Volume> Frames(int count) {
  // The count sets how many frames are made. Frame f runs from 100f - 7 to 100f + 22.5, so frames
  // never overlap, and the half steps are exact in a float. Voxel 7 of frame 1 is 3.5 - 7 + 100 =
  // 96.5.
  std::vector<Volume> frames(count);
  for (int f = 0; f < count; ++f) {
    Volume& v = frames[f];
    v.InitMemory(3, 4, 5);
    for (int i = 0; i < v.nvox; ++i) v.data[i] = 0.5 * i - 7 + 100 * f;
    v.dx = 0.75;
    v.dy = 1.5;
    v.dz = 2.25;
    v.hasVoxelSize = true;
  }
  return frames;
}

// A folder that cannot be opened gives an empty set. readdir promises no order, which a set makes
// irrelevant to the comparison.
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  DIR* d = opendir(folder.c_str());
  for (dirent* e = d ? readdir(d) : nullptr; e; e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
      names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

TEST(VolumeFiles, EveryFormatReadsBackWhatWasWritten) {
  // A rotated, shifted mapping; its axes' lengths are the voxel size.
  const double c = std::cos(0.3), s = std::sin(0.3);
  // The columns have lengths 0.75, 1.5 and 2.25, the voxel size set by Frames. They must agree,
  // because a qform stores a rotation and voxel sizes and could not reproduce a sheared or
  // differently scaled matrix.
  NiftiForms forms;
  const double m[4][4] = {{0.75 * c, -1.5 * s, 0, -10},
                          {0.75 * s, 1.5 * c, 0, 20.5},
                          {0, 0, 2.25, -3},
                          {0, 0, 0, 1}};
  // The two codes differ, so exchanging them between the forms would be noticed.
  forms.sformCode = 2;
  forms.qformCode = 1;
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) forms.sform[r][k] = forms.qform[r][k] = m[r][k];

  struct Case {
    VolumeFormat format;
    int frames;
    std::string name;  // given to the reader
    std::vector<std::string> files;
  };
  // A NIfTI pair and an Analyze pair produce the same file names, so the reader has to tell them
  // apart by content. Names given as "v" or "v.img" also make it find the header by itself.
  const std::vector<Case> cases = {
      {VolumeFormat::kNiftiGz, 2, "v.nii.gz", {"v.nii.gz"}},
      {VolumeFormat::kNifti, 1, "v.nii", {"v.nii"}},
      {VolumeFormat::kNiftiPair, 2, "v.img", {"v.hdr", "v.img"}},
      {VolumeFormat::kAnalyze, 2, "v", {"v.hdr", "v.img"}},
      {VolumeFormat::kAnalyze, 1, "v.img", {"v.hdr", "v.img"}},
      {VolumeFormat::kFourdfp,
       1,
       "v.4dfp.img",
       {"v.4dfp.ifh", "v.4dfp.hdr", "v.4dfp.img"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(VolumeFormatName(k.format)) + " " + k.name);
    testkit::TempDir dir;
    std::vector<Volume> frames = Frames(k.frames);
    VolumeOutput out;
    out.format = k.format;
    out.forms = forms;
    // The scaling goes into the header and the voxels are stored as they are. A NIfTI read
    // therefore turns the first voxel, -7, into -7 x 2 - 1024 = -1038, while Analyze and 4dfp give
    // back -7.
    out.sclSlope = 2;
    out.sclInter = -1024;
    out.ifh.orientation = 3;
    out.program = "test";
    std::vector<std::string> written;
    std::string reason;
    ASSERT_TRUE(WriteVolumeFile(dir / "v", frames.data(), k.frames, out,
                                written, reason))
        << reason;
    std::vector<std::string> want;
    for (const std::string& f : k.files) want.push_back(dir / f);
    // The written names are compared as a vector, so their order counts and the header precedes
    // its image. The listing then shows that nothing else was left in the folder.
    EXPECT_EQ(written, want);
    EXPECT_EQ(Listing(dir.path()),
              std::set<std::string>(k.files.begin(), k.files.end()));

    VolumeFile file;
    VolumeReadRules rules;
    // Must be off when several frames are wanted, since the default rules give just the first, as
    // the next test shows.
    rules.oneFrame = k.frames == 1;
    ASSERT_TRUE(OpenVolumeFile((dir / k.name).c_str(), rules, file, reason))
        << reason;
    EXPECT_EQ(file.format, k.format);
    ASSERT_EQ(file.frameCount, k.frames);
    EXPECT_EQ(file.fileFrames, k.frames);
    const bool nifti = IsNiftiFormat(k.format);
    EXPECT_EQ(file.scaled, nifti);
    // Only NIfTI of these formats keeps where its voxels lie.
    EXPECT_EQ(file.mapping.carried, nifti);
    EXPECT_EQ(file.mapping.known, nifti);
    for (int f = 0; f < k.frames; ++f) {
      const Volume& v = file.frames[f];
      ASSERT_EQ(v.nx * v.ny * v.nz, 60);
      EXPECT_EQ(v.nz, 5);
      ASSERT_TRUE(v.hasVoxelSize);
      EXPECT_NEAR(v.dz, 2.25, 1e-6);
      for (int i = 0; i < v.nvox; ++i) {
        // The NIfTI reader gives stored * slope + inter.
        const double stored = frames[f].data[i];
        // Equality can be exact because doubling a half step and subtracting 1024 loses nothing in
        // a double.
        ASSERT_EQ(v.data[i], nifti ? stored * 2 - 1024 : stored) << i;
      }
    }
    if (nifti) {
      EXPECT_EQ(file.sclSlope, 2);
      EXPECT_EQ(file.sclInter, -1024);
      EXPECT_EQ(file.forms.sformCode, 2);
      EXPECT_EQ(file.forms.qformCode, 1);
      EXPECT_EQ(file.mapping.source, "NIfTI sform");
      for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j) {
          // The matrix passes through 32-bit floats, and the qform through a quaternion as well,
          // so it comes back close but not bit for bit. The fourth row is constant and is not
          // compared.
          EXPECT_NEAR(file.mapping.toRas[r][j], m[r][j], 1e-5);
          EXPECT_NEAR(file.forms.sform[r][j], m[r][j], 1e-5);
          EXPECT_NEAR(file.forms.qform[r][j], m[r][j], 1e-5);
        }
    }
    if (k.format == VolumeFormat::kFourdfp) {
      EXPECT_EQ(file.ifh.orientation, 3);
      // The header must refer to the data by the final root, dir/v.4dfp, with no image extension.
      const std::string ifh = testkit::ReadFile(dir / "v.4dfp.ifh");
      EXPECT_NE(ifh.find("name of data file\t:= " + (dir / "v.4dfp") + "\n"),
                std::string::npos)
          << ifh;
    }
  }
}

TEST(VolumeFiles, OneFrameOfMany) {
  testkit::TempDir dir;
  std::vector<Volume> frames = Frames(3);
  VolumeOutput out;
  out.format = VolumeFormat::kAnalyze;
  std::vector<std::string> written;
  std::string reason;
  ASSERT_TRUE(
      WriteVolumeFile(dir / "v", frames.data(), 3, out, written, reason));
  VolumeFile file;
  // Default rules take the first frame, while fileFrames still reports the three in the file.
  // Voxel 7 is -3.5 in frame 0 and 96.5 in frame 1, so a wrong frame would show.
  ASSERT_TRUE(OpenVolumeFile((dir / "v.hdr").c_str(), {}, file, reason));
  EXPECT_EQ(file.frameCount, 1);
  EXPECT_EQ(file.fileFrames, 3);
  EXPECT_EQ(file.frames[0].data[7], frames[0].data[7]);
}

TEST(VolumeFiles, FailedWritesLeaveNothingAndKeepWhatWasThere) {
  testkit::TempDir dir;
  std::vector<Volume> frames = Frames(1);
  VolumeOutput out;
  std::vector<std::string> written;
  std::string reason;
  // A folder that does not exist.
  EXPECT_FALSE(
      WriteVolumeFile(dir / "none/v", frames.data(), 1, out, written, reason));
  // The reason names the folder and not the output file, followed by the system's own text for the
  // error.
  EXPECT_EQ(reason, dir / "none/" +
                        ": cannot create a file there: No such "
                        "file or directory");
  EXPECT_TRUE(written.empty());
  // Frames of different sizes, and none at all.
  std::vector<Volume> two = Frames(2);
  // Frame 2 drops to 48 voxels against 60. Frames are counted from 1 in this message, so it speaks
  // of frame 2 for two[1].
  two[1].InitMemory(3, 4, 4);
  EXPECT_FALSE(WriteVolumeFile(dir / "v", two.data(), 2, out, written, reason));
  EXPECT_EQ(reason, dir / "v" + ": frame 2 has another size than frame 1");
  EXPECT_FALSE(
      WriteVolumeFile(dir / "v", frames.data(), 0, out, written, reason));
  // An output name that is a folder: nothing is renamed (the earlier image
  // stays), and no temporary file is left.
  ASSERT_TRUE(testkit::WriteFile(dir / "v.img", "earlier"));
  ASSERT_EQ(mkdir((dir / "v.hdr").c_str(), 0755), 0);
  out.format = VolumeFormat::kAnalyze;
  EXPECT_FALSE(
      WriteVolumeFile(dir / "v", frames.data(), 1, out, written, reason));
  EXPECT_EQ(reason, dir / "v.hdr" + ": cannot be written: not a regular file");
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"v.hdr", "v.img"}));
  EXPECT_EQ(testkit::ReadFile(dir / "v.img"), "earlier");
}

TEST(VolumeFiles, ReadFailuresNameTheMissingFile) {
  testkit::TempDir dir;
  VolumeFile file;
  std::string reason;
  testkit::Captured err(2);
  EXPECT_FALSE(OpenVolumeFile((dir / "none").c_str(), {}, file, reason));
  err.Take();
  // A name without an extension and with no file behind it is reported under its 4dfp header name.
  EXPECT_EQ(reason, dir / "none.4dfp.ifh" + ": No such file or directory");
  EXPECT_EQ(file.format, VolumeFormat::kNone);
  EXPECT_FALSE(file.frames);
}

// A volume read a frame or a plane at a time gives the voxels that reading
// it whole gives; a compressed file only in order, and never by plane.
TEST(VolumeStreams, FramesAndPlanesAreThoseOfTheWholeVolume) {
  struct Case {
    VolumeFormat format;
    int frames;
    std::string name;
    bool byPlane;
  };
  const std::vector<Case> cases = {
      {VolumeFormat::kNiftiGz, 3, "v.nii.gz", false},
      {VolumeFormat::kNifti, 3, "v.nii", true},
      {VolumeFormat::kNiftiPair, 1, "v.img", true},
      {VolumeFormat::kAnalyze, 3, "v", true},
      {VolumeFormat::kAnalyze, 1, "v.hdr", true},
      {VolumeFormat::kFourdfp, 1, "v.4dfp.img", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(VolumeFormatName(k.format)) + " " + k.name);
    testkit::TempDir dir;
    std::vector<Volume> frames = Frames(k.frames);
    VolumeOutput out;
    out.format = k.format;
    out.sclSlope = 2;
    out.sclInter = -1024;
    out.program = "test";
    std::vector<std::string> written;
    std::string reason;
    ASSERT_TRUE(WriteVolumeFile(dir / "v", frames.data(), k.frames, out,
                                written, reason))
        << reason;
    VolumeReadRules rules;
    rules.oneFrame = k.frames == 1;
    VolumeFile whole;
    // Reference for the streamed reads below, with the scaling already applied to NIfTI voxels.
    ASSERT_TRUE(OpenVolumeFile((dir / k.name).c_str(), rules, whole, reason))
        << reason;
    VolumeSize size;
    if (k.format != VolumeFormat::kFourdfp) {
      ASSERT_TRUE(PeekVolumeSize((dir / k.name).c_str(), size));
      // The sizes are those of doubles in memory, not of the voxels on disk: a plane is 12 x 8 =
      // 96 bytes, a frame 480, and three frames 1440.
      EXPECT_EQ(size.planeBytes, 12u * sizeof(double));
      EXPECT_EQ(size.frameBytes, 60u * sizeof(double));
      EXPECT_EQ(size.wholeBytes, 60u * sizeof(double) * k.frames);
      EXPECT_EQ(size.byPlane, k.byPlane);
    }
    VolumeStream stream;
    ASSERT_TRUE(OpenVolumeStream((dir / k.name).c_str(), rules, stream, reason))
        << reason;
    EXPECT_EQ(stream.ByPlane(), k.byPlane);
    EXPECT_EQ(stream.File().format, k.format);
    EXPECT_EQ(stream.File().frameCount, k.frames);
    // Opening a stream fills in the description but loads no voxels, so frames stays null.
    EXPECT_FALSE(stream.File().frames);
    ASSERT_EQ(stream.nx() * stream.ny() * stream.nz(), 60);
    if (k.byPlane) {
      // Planes in any order, last frame first.
      for (int f = k.frames - 1; f >= 0; --f)
        for (int z = stream.nz() - 1; z >= 0; --z) {
          Volume plane;
          ASSERT_TRUE(stream.ReadPlane(f, z, plane, reason)) << reason;
          // A plane arrives as a volume one slice deep. With n = 12, its voxel i is z * 12 + i in
          // the whole frame, so plane 4 starts at voxel 48.
          ASSERT_EQ(plane.nz, 1);
          const size_t n = static_cast<size_t>(plane.nx) * plane.ny;
          for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(plane.data[i], whole.frames[f].data[z * n + i])
                << f << " " << z << " " << i;
        }
    } else {
      Volume plane;
      EXPECT_FALSE(stream.ReadPlane(0, 0, plane, reason));
    }
    if (k.format == VolumeFormat::kNiftiGz) {
      Volume later;
      // Asking for frame 1 before frame 0 is refused. The loop below then starts at frame 0 on the
      // same stream, so a refusal must not move the read position.
      EXPECT_FALSE(stream.ReadFrame(1, later, reason));
    }
    for (int f = 0; f < k.frames; ++f) {
      Volume v;
      ASSERT_TRUE(stream.ReadFrame(f, v, reason)) << reason;
      ASSERT_EQ(v.nvox, 60);
      EXPECT_EQ(v.hasVoxelSize, whole.frames[f].hasVoxelSize);
      EXPECT_EQ(v.dz, whole.frames[f].dz);
      for (int i = 0; i < v.nvox; ++i)
        ASSERT_EQ(v.data[i], whole.frames[f].data[i]) << f << " " << i;
    }
    // Called after the last frame has been read, so that a problem at the end of the data can
    // still be reported.
    EXPECT_TRUE(stream.Finish(reason)) << reason;
  }
}

// A compressed file is read in order: one cut short fails at the frame it
// ends in, naming the file and the frame; the frames before it are read.
TEST(VolumeStreams, CompressedFileCutShortNamesTheFrame) {
  testkit::TempDir dir;
  std::vector<Volume> frames(4);
  unsigned state = 12345;
  for (Volume& v : frames) {
    v.InitMemory(64, 64, 4);
    // Noise, so that the compressed bytes spread evenly over the frames.
    for (int i = 0; i < v.nvox; ++i) {
      // Unsigned arithmetic wraps without undefined behaviour, and the fixed seed makes the same
      // noise on each run. Dropping 8 of 32 bits leaves 24, which a float holds exactly.
      state = state * 1103515245u + 12345u;
      v.data[i] = static_cast<double>(state >> 8);
    }
  }
  VolumeOutput out;
  out.format = VolumeFormat::kNiftiGz;
  std::vector<std::string> written;
  std::string reason;
  ASSERT_TRUE(
      WriteVolumeFile(dir / "v", frames.data(), 4, out, written, reason))
      << reason;
  const std::string path = dir / "v.nii.gz";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Three fifths of four evenly compressed frames is about 2.4 frames, so two are complete and the
  // cut falls well inside the third.
  ASSERT_EQ(truncate(path.c_str(), st.st_size * 3 / 5), 0);

  VolumeReadRules rules;
  rules.oneFrame = false;
  VolumeStream stream;
  ASSERT_TRUE(OpenVolumeStream(path.c_str(), rules, stream, reason)) << reason;
  int f = 0;
  Volume v;
  for (; f < 4; ++f)
    if (!stream.ReadFrame(f, v, reason)) break;
  // The loop stops with f at the frame that failed. Index 2 is the frame that the message calls
  // "frame 3 of 4".
  ASSERT_EQ(f, 2) << reason;
  // zlib's own words follow, naming its stream.
  const std::string told =
      path + ": frame 3 of 4: the compressed data are " + "damaged (";
  // Just the prefix is compared, because the text in the brackets belongs to zlib. The whole read
  // below has to report the same frame in the same words.
  EXPECT_EQ(reason.substr(0, told.size()), told);
  VolumeFile whole;
  EXPECT_FALSE(OpenVolumeFile(path.c_str(), rules, whole, reason));
  EXPECT_EQ(reason.substr(0, told.size()), told);
}

}  // namespace
