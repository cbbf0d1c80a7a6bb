// dcmlib: storing DICOM files on a DICOM node (a PACS or research archive)
// with C-STORE, through the toolkit's network module.
#ifndef DICOM_DCMSEND_H
#define DICOM_DCMSEND_H

#include <functional>
#include <string>
#include <vector>

namespace dcmlib {

// A DICOM node: its (called) AE title, host name or address, and port.
struct DicomNode {
  std::string aeTitle;
  std::string host;
  unsigned port = 0;
};

// "AET@host:port" as typed: the AE title of the node, then '@', a host
// name or IPv4 address, ':' and a port from 1 to 65535.
std::string NodeText(const DicomNode& node);

// Parses "AET@host:port", or the URL "dicom://AET@host:port" (the scheme
// in any case; other schemes are refused).  False, with the reason, when
// the text is not of that form or a part is not valid (see CheckAETitle; the
// host is letters, digits, '.', '-' and '_'; the port a whole number from 1 to
// 65535, digits only; "host:port" at most 63 characters, all an association
// carries).
bool ParseDicomNode(const std::string& text, DicomNode& node,
                    std::string& reason);

// True when `title` is a valid AE title: 1 to 16 printable ASCII
// characters, not only spaces, no backslash.  Otherwise false, with the
// reason.
bool CheckAETitle(const std::string& title, std::string& reason);

// How one file fared.
struct StoredFile {
  std::string path;
  std::string sopClassUID;     // "" when the file could not be read
  std::string sopInstanceUID;  // "" when the file could not be read
  bool stored = false;         // the node answered success or a warning
  bool answered = false;       // a C-STORE response came (status is valid)
  unsigned status = 0;         // DIMSE status of the last response
  int association = 0;         // association (1, 2) of the last attempt
  std::string reason;          // why it was not stored (last attempt)
};

// Settings of a transfer.
struct SendSettings {
  std::string callingAETitle = "SLICEGRAFT";
  // Seconds allowed for connecting, for the association's negotiation and
  // for every response of the node, however the node sends it (a node that
  // sends a byte now and then gets no more time), and for the node to take
  // each part of a file we send.
  unsigned timeoutSeconds = 30;
  // Associations tried in all: the first, and new ones for the files not
  // yet stored after a transient failure.
  int associations = 3;
  // The pause before the second association; the one before the k-th is
  // k - 1 times as long.
  double retryPauseSeconds = 1.0;
  // Called after every file sent (stored or not), with the file's place
  // in the list (from 0) and its result.
  std::function<void(size_t, const StoredFile&)> sent;
  // Called when an association ends with files not yet stored and another
  // is tried: its number (1, 2, ...), the files still to store and why.
  std::function<void(int, size_t, const std::string&)> retrying;
};

// What a transfer did: one entry per file, in the order given.
struct SendResult {
  std::vector<StoredFile> files;
  size_t stored = 0;
  int associations = 0;  // associations attempted
  // Why each association that left files unstored ended, in order.
  std::vector<std::string> failures;
};

// Stores the DICOM files on the node with C-STORE.  The files are read
// first (SOP Class and Instance UID, transfer syntax); the association
// proposes one presentation context per SOP class and transfer syntax
// found, with Explicit and Implicit VR Little Endian as further transfer
// syntaxes where the file's syntax is not encapsulated (and can therefore
// be converted without a codec).  Each file goes in its own syntax when
// the node accepted it, else converted to an accepted one.  A file whose
// status is neither success nor a warning is not stored; an association
// that cannot be made, times out or is lost leaves the files not yet sent
// unstored.  After a transient failure (a connection refused or lost, an
// association aborted or rejected as transient, files refused for want of
// resources) the files not stored are tried again on a new association,
// after a pause that grows (settings.associations, retryPauseSeconds); a
// timeout, a permanent rejection or any other refusal ends the transfer.
// Every association has TCP_NODELAY set.  Nothing is claimed stored
// without the node's response.  Returns true when every file was stored;
// otherwise false with a reason (the last association's failure, or the number
// of files refused), each file's own in `result`.
bool StoreFiles(const std::vector<std::string>& paths, const DicomNode& node,
                const SendSettings& settings, SendResult& result,
                std::string& reason);

// A DIMSE status as "0xC000 (failure)" and the like.
std::string DescribeStatus(unsigned status);

}  // namespace dcmlib

#endif  // DICOM_DCMSEND_H
