/*
 * Turns the argument vector of dcm2vol into a Dcm2VolSettings and holds the command's help text.
 * ReadDcm2VolArgs rewrites one spelling in a copy of the arguments, lets AnyOption parse that
 * copy, and hands the result to the shared cli checks together with kCommand. Checks of its own on
 * the UID length and the output root follow, and settings is filled after the last of them, so a
 * false return leaves the caller's settings as they were.
 */
#include "dcm2vol/settings.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "options/anyoption.h"
#include "options/commandline.h"

namespace {

// Adjacent literals join, so a comma, not a source line break, ends a printed line; a dropped
// comma would merge two lines of help.
const char* const kHelp[] = {
    "dcm2vol: reads a DICOM series into a volume, plane z of frame f being "
    "slice z",
    "(by ascending Slice Location) of frame f, as slicegraft writes volumes "
    "back",
    "",
    "Usage: dcm2vol [options] <DICOM_dir> <out_root>",
    "",
    "  <DICOM_dir>        the series: a folder of DICOM files",
    "  <out_root>         the output name: <out_root>.hdr/.img (ANALYZE 7.5, "
    "3-D for one frame,",
    "                     4-D for several), or with -4 "
    "<out_root>.4dfp.ifh/.hdr/.img",
    "",
    "Options:",
    "  -u <SerInstUID>    series to read (default: the series of the first "
    "DICOM file)",
    "  -4, --4dfp         write a 4dfp image instead of an ANALYZE pair "
    "(one-frame series)",
    "  -r, --rescale      real-world values (each slice's Rescale Slope and "
    "Intercept)",
    "                     instead of the stored values",
    "  --unequal-gaps     accept slices whose gaps differ; the voxel size "
    "along the",
    "                     slice normal is then the mean gap",
    "  -q, --quiet        no progress lines; errors and the closing report "
    "stay",
    "  -h, --help         print this text and exit",
    "  --version          print the versions of dcm2vol, DCMTK and NIfTI "
    "and exit",
};

const cli::Command kCommand = {"dcm2vol",
                               "dcm2vol [options] <DICOM_dir> <out_root>",
                               PrintDcm2VolHelp,
                               2,
                               2,
                               nullptr};

// A Series Instance UID has at most 64 characters.
const size_t kMaxUID = 64;

// The output root without the extension of either ANALYZE file, so that
// "vol", "vol.hdr" and "vol.img" all name the pair vol.hdr / vol.img.
std::string RootOf(std::string name) {
  for (const char* ext : {".hdr", ".img"}) {
    const size_t n = std::string(ext).size();
    // The strict > keeps a name that is nothing but an extension: ".hdr" stays ".hdr". One
    // extension at most is removed, so "vol.hdr.img" gives "vol.hdr".
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0)
      return name.substr(0, name.size() - n);
  }
  return name;
}

}  // namespace

void PrintDcm2VolHelp() {
  for (const char* line : kHelp) std::printf("%s\n", line);
}

bool ReadDcm2VolArgs(int argc, char** argv, Dcm2VolSettings& settings,
                     int& status) {
  // "-4dfp" is taken as --4dfp; as letters it would be -4 followed by
  // letters that are no options.
  std::vector<char*> words(argv, argv + argc);
  // A writable array because words holds char*, which a string literal does not convert to.
  static char longForm[] = "--4dfp";
  for (char*& w : words)
    if (std::strcmp(w, "-4dfp") == 0) w = longForm;
  // Restores the null entry that ends an argv; argc does not count it. It must come before
  // words.data() is taken, since push_back may move the array.
  words.push_back(nullptr);

  AnyOption opt;
  opt.setOption('u');
  opt.setFlag("4dfp", '4');
  opt.setFlag("rescale", 'r');
  opt.setFlag("unequal-gaps");
  cli::AddCommonOptions(opt);
  opt.processCommandArgs(argc, words.data());
  if (!cli::CheckCommandLine(opt, kCommand, status)) return false;
  // Set ahead of the checks below so that each early return reports a usage error; kExitOk
  // replaces it once they have passed.
  status = cli::kExitUsage;
  const char* uid = opt.getValue('u');
  // A UID of exactly 64 characters passes, one of 65 is refused.
  if (uid != nullptr && std::strlen(uid) > kMaxUID) {
    cli::RefuseCommandLine(
        kCommand, "The value of -u is longer than the 64 characters of a UID");
    return false;
  }
  const std::string root = RootOf(opt.getArgv(1));
  // RootOf never strips a name to nothing, so this catches an argument that was itself empty.
  if (root.empty()) {
    cli::RefuseCommandLine(kCommand, "The output root is empty");
    return false;
  }
  settings.dicomDir = opt.getArgv(0);
  settings.outRoot = root;
  // A std::string must not be built from a null pointer, which is what uid is without -u.
  settings.seriesUID = uid != nullptr ? uid : "";
  settings.fourdfp = opt.getFlag('4');
  settings.rescale = opt.getFlag('r');
  settings.unequalGaps = opt.getFlag("unequal-gaps");
  // This flag is not declared above by name; it relies on cli::AddCommonOptions.
  settings.quiet = opt.getFlag("quiet");
  status = cli::kExitOk;
  return true;
}
