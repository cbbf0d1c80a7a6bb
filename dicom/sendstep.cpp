#include "dicom/sendstep.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dicom/dcmsend.h"

namespace dcmlib {

namespace {

void Warn(const std::string& text) {
  std::fprintf(stderr, "\nWarning: %s", text.c_str());
}

// Removes the stored files, and the folder when the run made it and
// nothing else is in it.  A file that cannot be removed is only warned
// about: it was stored all the same.
void RemoveSentFiles(const char* outDir, bool madeFolder,
                     const std::vector<std::string>& files) {
  size_t removed = 0;
  for (const std::string& path : files) {
    if (unlink(path.c_str()) == 0) {
      ++removed;
      continue;
    }
    const std::string text =
        "cannot remove " + path + " (it was stored): " + std::strerror(errno);
    Warn(text);
  }
  const bool folderGone = madeFolder && rmdir(outDir) == 0;
  std::printf("Removed the %zu stored files from %s%s\n", removed, outDir,
              folderGone ? " and the folder" : "");
}

}  // namespace

bool SendSeries(const SendStep& step, const char* outDir, bool madeFolder,
                const std::vector<std::string>& files) {
  if (step.node.empty()) return true;
  dcmlib::DicomNode node;
  std::string reason;
  // Checked when the command line was read.
  if (!dcmlib::ParseDicomNode(step.node, node, reason)) return false;
  const std::string where = dcmlib::NodeText(node);

  dcmlib::SendSettings settings;
  settings.callingAETitle = step.callingAET;
  settings.timeoutSeconds = static_cast<unsigned>(step.timeoutSeconds);
  const size_t count = files.size();
  // A warning ends the progress line it interrupts and is ended by the
  // next one; messages begin with their own line end.
  bool warned = false;
  if (!step.quiet) {
    std::fprintf(stderr, "\nSending DICOM to %s...", where.c_str());
    std::fputc('\n', stderr);
    settings.sent = [&](size_t k, const dcmlib::StoredFile&) {
      if (warned) std::fputc('\n', stderr);
      warned = false;
      std::fprintf(stderr, "\rSending file %zu out of %zu", k + 1, count);
    };
  }
  settings.retrying = [&](int association, size_t left,
                          const std::string& why) {
    const std::string text =
        "Association " + std::to_string(association) + " with " + where +
        " left " + std::to_string(left) + " file" + (left == 1 ? "" : "s") +
        " not stored (" + why + "): sending " + (left == 1 ? "it" : "them") +
        " again on a new association";
    Warn(text);
    warned = true;
  };

  dcmlib::SendResult result;
  const bool all = dcmlib::StoreFiles(files, node, settings, result, reason);
  if (all) {
    // The last progress line or warning ends here.
    if (!step.quiet || warned) std::fputc('\n', stderr);
  }
  if (all && step.sendOnly) RemoveSentFiles(outDir, madeFolder, files);
  if (!all) {
    std::string text =
        std::to_string(count - result.stored) + " of " + std::to_string(count) +
        " files were not stored on " + where + ": " + reason +
        ".  Every written file stays in " + outDir + "; not stored:";
    // A file's own reason is shown when it is not the transfer's.
    for (const dcmlib::StoredFile& f : result.files)
      if (!f.stored)
        text += "\n  " + f.path + (f.reason == reason ? "" : ": " + f.reason);
    std::fprintf(stderr, "\nError: %s\n", text.c_str());
  }
  std::printf("Stored %zu of %zu files on %s\n", result.stored, count,
              where.c_str());
  return all;
}

}  // namespace dcmlib
