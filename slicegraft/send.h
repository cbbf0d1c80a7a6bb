// Storing the written series on a DICOM node (--send).
#pragma once

#include <string>
#include <vector>

// Stores the files written into outDir on the node of g_SendTo with the
// settings of --calling-aet and --send-timeout: a progress line per file
// (none with -q), the closing line "Stored N of M files on AET@host:port"
// on standard output, and, when some were not stored, an error listing
// them.  With --send-only the files (and the folder, when the run made it
// and it is then empty) are removed once every one was stored; otherwise,
// and on any failure, every file stays.  True when every file was stored
// (or nothing was to be sent).
bool SendSeries(const char* outDir, bool madeFolder,
                const std::vector<std::string>& files);
