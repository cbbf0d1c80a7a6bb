// The command line of dcm2vol.
#include "dcm2vol/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/testkit.h"

namespace {

// Each row is parsed into a fresh Dcm2VolSettings, so nothing carries over from one command line
// to the next, and every field is compared, the untouched ones against their defaults.
TEST(Dcm2VolArgs, ReadsOptionsAndOutputRoot) {
  struct Case {
    std::vector<std::string> words;
    std::string root;
    std::string uid;
    bool fourdfp;
    bool rescale;
    bool quiet;
    // The default lets a row leave this value out; the last row alone sets it.
    bool unequalGaps = false;
  };
  // The known extensions .hdr and .img are cut from the root, while "a.b" stays whole. "-q4"
  // bundles two short options, quiet and 4dfp, and "--quiet" is accepted between the two
  // positional words.
  const std::vector<Case> cases = {
      {{"ref", "vol"}, "vol", "", false, false, false},
      {{"ref", "out/vol.hdr"}, "out/vol", "", false, false, false},
      {{"ref", "vol.img"}, "vol", "", false, false, false},
      {{"ref", "a.b"}, "a.b", "", false, false, false},
      {{"-4dfp", "ref", "vol"}, "vol", "", true, false, false},
      {{"--4dfp", "--rescale", "ref", "vol"}, "vol", "", true, true, false},
      {{"-r", "-u", "1.2.3", "ref", "vol"}, "vol", "1.2.3", false, true, false},
      {{"-q4", "ref", "vol"}, "vol", "", true, false, true},
      {{"ref", "--quiet", "vol"}, "vol", "", false, false, true},
      {{"--unequal-gaps", "ref", "vol"}, "vol", "", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + std::to_string(c.words.size()));
    testkit::ArgV args(c.words, "dcm2vol");
    Dcm2VolSettings s;
    // Neither outcome uses -1, so a status the parser leaves unset fails the next check.
    int status = -1;
    ASSERT_TRUE(ReadDcm2VolArgs(args.argc(), args.argv(), s, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.dicomDir, "ref");
    EXPECT_EQ(s.outRoot, c.root);
    EXPECT_EQ(s.seriesUID, c.uid);
    EXPECT_EQ(s.fourdfp, c.fourdfp);
    EXPECT_EQ(s.rescale, c.rescale);
    EXPECT_EQ(s.quiet, c.quiet);
    EXPECT_EQ(s.unequalGaps, c.unequalGaps);
  }
}

// Every command line that does not run: the status, and the whole of both
// streams.
TEST(Dcm2VolArgs, HelpVersionAndRefusals) {
  // Every refusal ends with these two lines, so a change to the usage text is made here once for
  // all rows.
  const std::string usage =
      "Usage: dcm2vol [options] <DICOM_dir> <out_root>\n"
      "Run 'dcm2vol --help' for every option.\n";
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;  // start of standard output
    std::string err;  // the whole of standard error
  };
  // The empty word list leaves just the program name in argv. The 65 digits are one more than the
  // 64 characters allowed, and help wins even when both positional words are present.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "dcm2vol: reads a DICOM series", ""},
      {{"-h", "ref", "vol"}, 0, "dcm2vol: reads a DICOM series", ""},
      {{"--version"}, 0, "dcm2vol 0.", ""},
      {{}, 2, "", "Error: no argument given\n" + usage},
      {{"ref"}, 2, "", "Error: too few arguments: 1 given, 2 needed\n" + usage},
      {{"ref", "vol", "x"},
       2,
       "",
       "Error: too many arguments: 'x' is one more than the 2 the command "
       "takes\n" +
           usage},
      {{"--foo", "ref", "vol"}, 2, "", "Error: unknown option --foo\n" + usage},
      {{"-k", "ref", "vol"}, 2, "", "Error: unknown option -k\n" + usage},
      {{"ref", "vol", "-u"}, 2, "", "Error: -u needs a value\n" + usage},
      {{"--rescale=yes", "ref", "vol"},
       2,
       "",
       "Error: --rescale takes no value\n" + usage},
      {{"-u", std::string(65, '1'), "ref", "vol"},
       2,
       "",
       "Error: The value of -u is longer than 64 characters\n" + usage},
      {{"ref", ""}, 2, "", "Error: The output root is empty\n" + usage},
      {{"-4", "-a", "ref", "vol"},
       2,
       "",
       "Error: -4 writes a 4dfp image and -a an ANALYZE pair: give one of "
       "the two\n" +
           usage},
  };
  for (const Case& c : cases) {
    std::string line;
    // The brackets keep an empty word visible: {"ref", ""} is traced as "[ref][]".
    for (const std::string& w : c.words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    testkit::ArgV args(c.words, "dcm2vol");
    Dcm2VolSettings s;
    int status = -1;
    // Both captures start before the parser runs and are taken before the streams are compared, so
    // the messages of those later checks reach the real standard output.
    testkit::Captured out(1), err(2);
    EXPECT_FALSE(ReadDcm2VolArgs(args.argc(), args.argv(), s, status));
    const std::string printed = out.Take(), errors = err.Take();
    EXPECT_EQ(status, c.status);
    // An empty expected start matches any output here, which is why the next line also requires
    // that output is empty exactly when none is expected.
    EXPECT_EQ(printed.compare(0, c.out.size(), c.out), 0) << printed;
    EXPECT_EQ(printed.empty(), c.out.empty());
    EXPECT_EQ(errors, c.err);
  }
}

// An option beats the extension, yet the extension is still cut: "-a ref vol.nii" gives ANALYZE
// with the root "vol".
TEST(Dcm2VolArgs, FormatByOptionElseByExtensionElseNifti) {
  struct Case {
    std::vector<std::string> words;
    std::string root;
    VolumeFormat format;
  };
  // The dot in the folder name "d.x" is not taken for an extension; just the end of the last path
  // part counts.
  const std::vector<Case> cases = {
      {{"ref", "vol"}, "vol", VolumeFormat::kNiftiGz},
      {{"ref", "vol.nii.gz"}, "vol", VolumeFormat::kNiftiGz},
      {{"ref", "d.x/vol.nii"}, "d.x/vol", VolumeFormat::kNifti},
      {{"ref", "vol.img"}, "vol", VolumeFormat::kAnalyze},
      {{"ref", "vol.4dfp.ifh"}, "vol", VolumeFormat::kFourdfp},
      {{"-a", "ref", "vol.nii"}, "vol", VolumeFormat::kAnalyze},
      {{"--4dfp", "ref", "vol.hdr"}, "vol", VolumeFormat::kFourdfp},
      {{"--analyze", "ref", "vol"}, "vol", VolumeFormat::kAnalyze},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    testkit::ArgV args(c.words, "dcm2vol");
    Dcm2VolSettings s;
    int status = -1;
    ASSERT_TRUE(ReadDcm2VolArgs(args.argc(), args.argv(), s, status));
    EXPECT_EQ(s.outRoot, c.root);
    EXPECT_EQ(s.format, c.format);
  }
}

}  // namespace
