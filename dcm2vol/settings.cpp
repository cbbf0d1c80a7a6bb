#include "dcm2vol/settings.h"

#include "options/anyoption.h"

namespace {

const char* const kUsage[] = {
    "DICOM -> NIfTI / ANALYZE 7.5 / 4dfp",
    "Usage: dcm2vol [options] <DICOM_dir> <out_root>",
    "Options:",
    " \t\t\t-u <SerInstUID>\t DICOM Series Instance UID",
    " \t\t\t-4, --4dfp\t write a 4dfp image",
    " \t\t\t-a, --analyze\t write an ANALYZE 7.5 pair",
    " \t\t\t-r, --rescale\t apply Rescale Slope and Intercept",
};

// A Series Instance UID has at most 64 characters.
const size_t kMaxUID = 64;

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
  opt.setFlag("analyze", 'a');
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
  const std::string name = opt.getArgv(1);
  const std::string root = StripVolumeExtension(name);
  if (root.empty()) {
    problem = "The output root is empty";
    return false;
  }
  settings.dicomDir = opt.getArgv(0);
  settings.outRoot = root;
  settings.seriesUID = uid != nullptr ? uid : "";
  settings.fourdfp = opt.getFlag('4');
  settings.analyze = opt.getFlag('a');
  if (settings.fourdfp && settings.analyze) {
    problem =
        "-4 writes a 4dfp image and -a an ANALYZE pair: give one of the two";
    return false;
  }
  const VolumeFormat named = FormatOfName(name);
  settings.format = settings.fourdfp               ? VolumeFormat::kFourdfp
                    : settings.analyze             ? VolumeFormat::kAnalyze
                    : named != VolumeFormat::kNone ? named
                                                   : VolumeFormat::kNiftiGz;
  settings.rescale = opt.getFlag('r');
  return true;
}
