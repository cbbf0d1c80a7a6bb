// Command line of dcm2vol: its option table, settings, help text and
// reader, on the command layer of options/commandline.h.
#pragma once

#include <string>

#include "ovrel/volumefile.h"

namespace cli {
struct Command;
}

struct Dcm2VolSettings {
  std::string dicomDir;   // the DICOM series folder
  std::string outRoot;    // output name without its format's extension
  std::string seriesUID;  // -u: the series to read; empty: the first found
  bool fourdfp = false;   // -4, --4dfp: a 4dfp image
  bool analyze = false;   // -a, --analyze: an ANALYZE 7.5 pair
  // The output format: -4 or -a, else the output name's extension (.nii,
  // .nii.gz, .hdr/.img, .4dfp.img/.4dfp.ifh), else NIfTI (.nii.gz).
  VolumeFormat format = VolumeFormat::kNiftiGz;
  bool rescale = false;      // -r, --rescale: Rescale Slope and Intercept
  bool unequalGaps = false;  // --unequal-gaps: slice gaps may differ
  // A NIfTI volume gets its JSON sidecar (<out_root>.json); --no-sidecar
  // leaves it out.
  bool sidecar = true;
  bool quiet = false;  // -q, --quiet: no progress lines
};

// Reads the command line into settings.  False when the run must not go
// on: after --help or --version (status 0, the text printed on standard
// output), or for a command line that cannot be used (status 2, the
// problem and the short usage printed on standard error): an unknown
// option, a missing or refused value, other than two arguments.
bool ReadDcm2VolArgs(int argc, char** argv, Dcm2VolSettings& settings,
                     int& status);

// The full help, on standard output.
void PrintDcm2VolHelp();

// The command's option table (its parsing, --help and manual page).
const cli::Command& Dcm2VolCommand();
