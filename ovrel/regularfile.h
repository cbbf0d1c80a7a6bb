// Opening files that the readers are given.  Only regular files (and
// symbolic links to them) are read: opening a FIFO for reading waits for a
// writer that may never come, and a device or socket is no image or DICOM
// file.  The type is judged on the open file itself, so a name swapped for
// something else between a check and the open cannot slip through.
#ifndef OVREL_REGULARFILE_H
#define OVREL_REGULARFILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ovrel {

// The reason given for a name that exists but is no regular file.
constexpr const char* kNotRegularFile = "not a regular file";

// A read-only descriptor of name, or -1 with the reason in why (when not
// null): the system's error text, or kNotRegularFile.  Never blocks.  The
// file's status, taken on the open file, goes to status when not null.
inline int OpenRegularFd(const char* name, std::string* why = nullptr,
                         struct stat* status = nullptr) {
  if (name == nullptr) {
    if (why != nullptr) *why = "no file name";
    return -1;
  }
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting;
  // it changes nothing for the regular file that is kept.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (why != nullptr) *why = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (why != nullptr) *why = kNotRegularFile;
    errno = EINVAL;
    return -1;
  }
  if (status != nullptr) *status = st;
  return fd;
}

// The same as a stdio stream ("rb"), or null.
inline FILE* OpenRegularFile(const char* name, std::string* why = nullptr) {
  const int fd = OpenRegularFd(name, why);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    if (why != nullptr) *why = std::strerror(errno);
    ::close(fd);
  }
  return file;
}

// Reads `bytes` bytes at offset `at` of fd into buf, in pieces of at most
// 1 GiB, again where a signal interrupted a read.  False when the file
// ends first (why left empty) or a read fails (why: the system's text).
// The file offset is not moved, so threads may share fd.
inline bool ReadAt(int fd, void* buf, size_t bytes, off_t at,
                   std::string& why) {
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < bytes) {
    const size_t piece =
        bytes - done < (size_t{1} << 30) ? bytes - done : size_t{1} << 30;
    const ssize_t n =
        ::pread(fd, out + done, piece, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? std::strerror(errno) : "";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ovrel

#endif  // OVREL_REGULARFILE_H
