/*
 * Checks the sending options of a command and stores its written files on a DICOM node, reporting
 * on the way through the step's optional report callback. MakeSendStep turns the typed options
 * into a SendStep, which SendSeries then only reads. SendSeries hands the file list to StoreFiles,
 * whose callbacks become progress lines and warnings, and afterwards either removes the files or
 * lists those not stored. SendEmitted runs the same step on what an Emitter wrote.
 */
#include "dicom/net/sendstep.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dicom/net/dcmsend.h"

namespace dcmlib {

namespace {

void Tell(const SendStep& step, cli::Kind kind, const std::string& text) {
  if (step.report) step.report(kind, text);
}

// Removes the stored files, and the folder when the run made it and
// nothing else is in it.  A file that cannot be removed is only warned
// about: it was stored all the same.
void RemoveSentFiles(const SendStep& step, const char* outDir, bool madeFolder,
                     const std::vector<std::string>& files) {
  // Counts only files really unlinked, so with one of three refused the summary says 2.
  size_t removed = 0;
  for (const std::string& path : files) {
    if (unlink(path.c_str()) == 0) {
      ++removed;
      continue;
    }
    Tell(step, cli::Kind::kWarning,
         "cannot remove " + path + " (it was stored): " + std::strerror(errno));
  }
  // rmdir succeeds only on an empty directory, so a file that could not be unlinked, or one from
  // elsewhere, keeps the folder. A folder that existed before the run is not even tried.
  const bool folderGone = madeFolder && rmdir(outDir) == 0;
  Tell(step, cli::Kind::kSummary,
       "Removed the " + std::to_string(removed) + " stored files from " +
           outDir + (folderGone ? " and the folder" : ""));
}

}  // namespace

bool MakeSendStep(const char* node, const char* callingAET, int timeoutSeconds,
                  bool sendOnly, SendStep& step, std::string& problem) {
  std::string why;
  // Work goes on in a copy, so a refused option leaves the caller's step untouched, while its
  // report callback is carried over on success.
  SendStep made = step;
  made.enabled = node != nullptr;
  if (node && !ParseDicomNode(node, made.node, why)) {
    problem = std::string("--send ") + node + ": " + why;
    return false;
  }
  // The title is checked even without --send, so a bad one is refused although nothing would be
  // sent. When none is given, the title already in the step stays.
  if (callingAET && !CheckAETitle(callingAET, why)) {
    problem = std::string("--calling-aet ") + callingAET + ": " + why;
    return false;
  }
  if (callingAET) made.callingAET = callingAET;
  made.timeoutSeconds = timeoutSeconds;
  made.sendOnly = sendOnly;
  step = made;
  return true;
}

bool SendSeries(const SendStep& step, const char* outDir, bool madeFolder,
                const std::vector<std::string>& files) {
  if (!step.enabled) return true;
  const std::string where = NodeText(step.node);
  SendSettings settings;
  settings.callingAETitle = step.callingAET;
  settings.timeoutSeconds = static_cast<unsigned>(step.timeoutSeconds);
  const size_t count = files.size();
  Tell(step, cli::Kind::kNote, "Sending DICOM to " + where + "...");
  // The index counts from 0, so the first of 12 files reads "1 out of 12".
  settings.sent = [&](size_t k, const StoredFile&) {
    Tell(step, cli::Kind::kProgress,
         "Sending file " + std::to_string(k + 1) + " out of " +
             std::to_string(count));
  };
  settings.retrying = [&](int association, size_t left,
                          const std::string& why) {
    Tell(step, cli::Kind::kWarning,
         "Association " + std::to_string(association) + " with " + where +
             " left " + std::to_string(left) + " file" +
             (left == 1 ? "" : "s") + " not stored (" + why + "): sending " +
             (left == 1 ? "it" : "them") + " again on a new association");
  };

  SendResult result;
  std::string reason;
  const bool all = StoreFiles(files, step.node, settings, result, reason);
  // Deletion waits for StoreFiles to report complete success, because after a partial transfer the
  // local files are needed for another attempt.
  if (all && step.sendOnly) RemoveSentFiles(step, outDir, madeFolder, files);
  if (!all) {
    std::string text =
        std::to_string(count - result.stored) + " of " + std::to_string(count) +
        " files were not stored on " + where + ": " + reason +
        ".  Every written file stays in " + outDir + "; not stored:";
    // A file's own reason is shown when it is not the transfer's.
    for (const StoredFile& f : result.files)
      if (!f.stored)
        text += "\n  " + f.path + (f.reason == reason ? "" : ": " + f.reason);
    Tell(step, cli::Kind::kError, text);
  }
  Tell(step, cli::Kind::kSummary,
       "Stored " + std::to_string(result.stored) + " of " +
           std::to_string(count) + " files on " + where);
  return all;
}

bool SendEmitted(const Emitter& emitter, const SendStep& step) {
  return emitter.Send([&](const std::string& where, bool madeFolder,
                          const std::vector<std::string>& files) {
    return SendSeries(step, where.c_str(), madeFolder, files);
  });
}

}  // namespace dcmlib
