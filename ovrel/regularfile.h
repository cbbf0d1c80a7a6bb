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
// null): the system's error text, or kNotRegularFile.  Never blocks.
inline int OpenRegularFd(const char* name, std::string* why = nullptr) {
  if (name == nullptr) {
    if (why != nullptr) *why = "no file name";
    return -1;
  }
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting.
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
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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

}  // namespace ovrel

#endif  // OVREL_REGULARFILE_H
