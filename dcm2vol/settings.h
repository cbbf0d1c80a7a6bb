// Command line of dcm2vol: its settings, usage text and reader.
#pragma once

#include <string>

struct Dcm2VolSettings {
  std::string dicomDir;      // the DICOM series folder
  std::string outRoot;       // output name without ".hdr" / ".img"
  std::string seriesUID;     // -u: the series to read; empty: the first found
  bool fourdfp = false;      // -4, --4dfp: a 4dfp image instead of ANALYZE
  bool rescale = false;      // -r, --rescale: Rescale Slope and Intercept
  bool unequalGaps = false;  // --unequal-gaps: slice gaps may differ
};

// Reads the command line into settings.  False when it cannot be used:
// fewer than two positional arguments (problem is then empty and the
// usage text has been printed on standard output) or a value that cannot
// be right (problem says which).
bool ReadDcm2VolArgs(int argc, char** argv, Dcm2VolSettings& settings,
                     std::string& problem);
