// Storing the files a command wrote on a DICOM node (--send), with the
// messages every command shows for it.
#pragma once

#include <string>
#include <vector>

namespace dcmlib {

// The sending options of a command line.
struct SendStep {
  std::string node;  // --send AET@host:port; "": no sending
  std::string callingAET = "SLICEGRAFT";  // --calling-aet
  int timeoutSeconds = 30;                // --send-timeout
  bool quiet = false;                     // -q: no progress lines
  bool sendOnly = false;                  // --send-only
};

// Stores the files written into outDir on the node of step.node with the
// settings of --calling-aet and --send-timeout: a progress line per file
// (none with -q), the closing line "Stored N of M files on AET@host:port"
// on standard output, and, when some were not stored, an error listing
// them.  With --send-only the files (and the folder, when the run made it
// and it is then empty) are removed once every one was stored; otherwise,
// and on any failure, every file stays.  True when every file was stored
// (or nothing was to be sent).  The caller ends its own open message line
// first.
bool SendSeries(const SendStep& step, const char* outDir, bool madeFolder,
                const std::vector<std::string>& files);

}  // namespace dcmlib
