// The one step that puts new DICOM files on disk.  Writers build their
// objects in memory (encoded bytes, or a data set to be streamed out) and
// hand them here: each file is written under a temporary name in its
// folder and then given its final name, which never replaces an existing
// file, so that a failed write leaves nothing behind and no file is ever
// written over.  The files written are then handed, as they are, to a
// sender (the network step's SendEmitted, for --send).
#pragma once

#include <functional>
#include <string>
#include <vector>

class DcmFileFormat;

namespace dcmlib {

// A new file made in memory, ready to be written.
struct OutputFile {
  std::string path;  // its final name
  // What it holds: the encoded bytes, or, when `object` is set, that
  // object as DCMTK's saveFile writes it (not owned; for objects too large
  // to hold twice in memory).
  std::string bytes;
  DcmFileFormat* object = nullptr;
};

// Writes one file as above.  False, with the reason naming the file, when
// its folder cannot take it, the writing fails or a file of its name is
// there; the temporary file is gone on every path.
bool EmitFile(const OutputFile& file, std::string& reason);

// The files of one run: each is written with EmitFile into its folder,
// made (one level) with the first file that goes into it; a folder made
// here that a failed first file leaves empty is removed again.
class Emitter {
 public:
  // Hands the written files on: `where` names their folders ("a" or "a and
  // b"), `madeFolder` tells whether this run made the one folder.
  using Sender = std::function<bool(const std::string& where, bool madeFolder,
                                    const std::vector<std::string>& files)>;

  bool Emit(const OutputFile& file, std::string& reason);
  // The files written, in writing order.
  const std::vector<std::string>& Written() const { return written_; }
  // The folders of the files, in the order first used, and whether the
  // run made them.
  const std::vector<std::string>& Folders() const { return folders_; }
  bool MadeFolder(const std::string& folder) const;
  // Gives the files written to `send`.
  bool Send(const Sender& send) const;

 private:
  // Makes the folder on first use; false when it could not be made and is
  // not there (the file's write then names the problem).
  void UseFolder(const std::string& folder);

  std::vector<std::string> written_;
  std::vector<std::string> folders_;
  std::vector<std::string> made_;
};

}  // namespace dcmlib
