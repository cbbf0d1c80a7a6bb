// Storing the files a command wrote on a DICOM node (--send): the checks
// of the sending options and the step itself, which reports through the
// command's report channel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dicom/emit.h"
#include "dicom/net/dcmsend.h"
#include "dicom/report.h"

namespace dcmlib {

// The sending options of a command line.
struct SendStep {
  bool enabled = false;                   // --send was given
  DicomNode node;                         // --send AET@host:port
  std::string callingAET = "SLICEGRAFT";  // --calling-aet
  int timeoutSeconds = 30;                // --send-timeout
  bool sendOnly = false;                  // --send-only
  Report report;                          // null: nothing is reported
};

// Fills `step` from the sending options as typed (null: not given; the
// timeout already read): --send must be [dicom://]AET@host:port and
// --calling-aet an
// AE title.  False, with the problem ("--send x: ..."), otherwise.
bool MakeSendStep(const char* node, const char* callingAET, int timeoutSeconds,
                  bool sendOnly, SendStep& step, std::string& problem);

// Stores the files written into outDir on the node of the step: a note
// naming the node, a progress line per file, the closing line "Stored N of
// M files on AET@host:port" as summary, and, when some were not stored, an
// error listing them.  With --send-only the files (and the folder, when the
// run made it and it is then empty) are removed once every one was stored;
// otherwise, and on any failure, every file stays.  True when every file
// was stored (or nothing was to be sent).
bool SendSeries(const SendStep& step, const char* outDir, bool madeFolder,
                const std::vector<std::string>& files);

// The same for the files an emitter wrote, in their folders.
bool SendEmitted(const Emitter& emitter, const SendStep& step);

}  // namespace dcmlib
