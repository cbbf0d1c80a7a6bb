// Command line of dcm2vol: its settings, usage text and reader.
#pragma once

#include <string>

#include "ovrel/volumefile.h"

struct Dcm2VolSettings {
  std::string dicomDir;   // the DICOM series folder
  std::string outRoot;    // output name without its format's extension
  std::string seriesUID;  // -u: the series to read; empty: the first found
  bool fourdfp = false;   // -4, --4dfp: a 4dfp image
  bool analyze = false;   // -a, --analyze: an ANALYZE 7.5 pair
  // The output format: -4 or -a, else the output name's extension (.nii,
  // .nii.gz, .hdr/.img, .4dfp.img/.4dfp.ifh), else NIfTI (.nii.gz).
  VolumeFormat format = VolumeFormat::kNiftiGz;
  bool rescale = false;  // -r, --rescale: Rescale Slope and Intercept
};

// Reads the command line into settings.  False when it cannot be used:
// fewer than two positional arguments (problem is then empty and the
// usage text has been printed on standard output) or a value that cannot
// be right (problem says which).
bool ReadDcm2VolArgs(int argc, char** argv, Dcm2VolSettings& settings,
                     std::string& problem);
