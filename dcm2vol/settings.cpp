#include "dcm2vol/settings.h"

#include "options/anyoption.h"

namespace {

const char* const kUsage[] = {
    "DICOM -> ANALYZE 7.5 / 4dfp",
    "Usage: dcm2vol [options] <DICOM_dir> <out_root>",
    "Options:",
    " \t\t\t-u <SerInstUID>\t DICOM Series Instance UID",
    " \t\t\t-4, --4dfp\t write a 4dfp image (one-frame series)",
    " \t\t\t-r, --rescale\t apply Rescale Slope and Intercept",
    " \t\t\t--unequal-gaps\t accept slices whose gaps differ (the mean gap is "
    "the voxel size)",
};

// A Series Instance UID has at most 64 characters.
const size_t kMaxUID = 64;

// The output root without the extension of either ANALYZE file, so that
// "vol", "vol.hdr" and "vol.img" all name the pair vol.hdr / vol.img.
std::string RootOf(std::string name) {
  for (const char* ext : {".hdr", ".img"}) {
    const size_t n = std::string(ext).size();
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0)
      return name.substr(0, name.size() - n);
  }
  return name;
}

}  // namespace

bool ReadDcm2VolArgs(int argc, char** argv, Dcm2VolSettings& settings,
                     std::string& problem) {
  problem.clear();
  AnyOption opt;
  for (const char* line : kUsage) opt.addUsage(line);
  opt.setOption('u');
  // "-4dfp" reads as the letter 4 followed by letters that mean nothing.
  opt.setFlag("4dfp", '4');
  opt.setFlag("rescale", 'r');
  opt.setFlag("unequal-gaps");
  opt.processCommandArgs(argc, argv);
  if (opt.getArgc() < 2) {
    opt.printUsage();
    return false;
  }
  const char* uid = opt.getValue('u');
  if (uid != nullptr && std::string(uid).size() > kMaxUID) {
    problem = "The value of -u is longer than the 64 characters of a UID";
    return false;
  }
  const std::string root = RootOf(opt.getArgv(1));
  if (root.empty()) {
    problem = "The output root is empty";
    return false;
  }
  settings.dicomDir = opt.getArgv(0);
  settings.outRoot = root;
  settings.seriesUID = uid != nullptr ? uid : "";
  settings.fourdfp = opt.getFlag('4');
  settings.rescale = opt.getFlag('r');
  settings.unequalGaps = opt.getFlag("unequal-gaps");
  return true;
}
