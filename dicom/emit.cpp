#include "dicom/emit.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace dcmlib {

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name of its own beside the final one, hidden from listings: the
// process id keeps two runs writing the same name apart.
std::string TemporaryName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + base + "." + std::to_string(getpid()) + ".part";
}

// Writes all of bytes to fd; the error number, or 0.
int WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Gives the temporary file its final name unless a file of that name is
// there: an atomic rename that refuses to replace, or, where the file
// system has none, a second link and the removal of the first.  The error
// number, or 0.
int GiveFinalName(const std::string& temporary, const std::string& path) {
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (link(temporary.c_str(), path.c_str()) != 0) return errno;
  unlink(temporary.c_str());
  return 0;
}

// Writes the object into fd as the toolkit's saveFile writes a file, but
// into a file this process created exclusively: saveFile would open the
// temporary name itself and follow whatever link another process put
// there.  The error text, or "".
std::string SaveObject(DcmFileFormat* object, int fd) {
  const int own = dup(fd);
  FILE* file = own < 0 ? nullptr : fdopen(own, "wb");
  if (file == nullptr) {
    const int error = errno;
    if (own >= 0) close(own);
    return std::strerror(error);
  }
  DcmDataset* dataset = object->getDataset();
  E_TransferSyntax xfer = dataset->getOriginalXfer();
  if (xfer == EXS_Unknown) xfer = dataset->getCurrentXfer();
  offile_off_t written = 0;
  OFCondition status;
  {
    // The stream closes the file it is given.
    DcmOutputFileStream stream(file);
    DcmWriteCache cache;
    object->transferInit();
    status = object->write(stream, xfer, EET_ExplicitLength, &cache,
                           EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_fileformat);
    object->transferEnd();
    if (status.good()) stream.flush();
    written = stream.tell();
  }
  if (status.bad()) return status.text();
  // What the stream's own close could not report: bytes not written.
  struct stat st;
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (st.st_size != static_cast<off_t>(written)) return std::strerror(EIO);
  return std::string();
}

}  // namespace

bool EmitFile(const OutputFile& file, std::string& reason) {
  const std::string& path = file.path;
  const std::string temporary = TemporaryName(path);
  // A name already there (a reference file, or a link to one, whose pixel
  // data may still be read from it) is refused before anything is written.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    reason = "cannot create " + path + ": " + std::strerror(EEXIST);
    return false;
  }
  // Created here, never opened by name again: a name already there, or a
  // link put there meanwhile, is refused rather than written through.
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    reason = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  if (file.object != nullptr) {
    // Streamed from the data set: the pixels are not copied in memory.
    why = SaveObject(file.object, fd);
  } else {
    const int error = WriteAll(fd, file.bytes);
    if (error != 0) why = std::strerror(error);
  }
  if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) {
    unlink(temporary.c_str());
    reason = "cannot write " + path + ": " + why;
    return false;
  }
  const int error = GiveFinalName(temporary, path);
  if (error != 0) {
    unlink(temporary.c_str());
    reason = "cannot create " + path + ": " + std::strerror(error);
    return false;
  }
  return true;
}

void Emitter::UseFolder(const std::string& folder) {
  if (std::find(folders_.begin(), folders_.end(), folder) != folders_.end())
    return;
  folders_.push_back(folder);
  // An existing folder is fine; one that cannot be made shows at the
  // file's write, which names the file.
  if (mkdir(folder.c_str(), 0777) == 0) made_.push_back(folder);
}

bool Emitter::MadeFolder(const std::string& folder) const {
  return std::find(made_.begin(), made_.end(), folder) != made_.end();
}

bool Emitter::Emit(const OutputFile& file, std::string& reason) {
  const std::string folder = FolderOf(file.path);
  UseFolder(folder);
  if (EmitFile(file, reason)) {
    written_.push_back(file.path);
    return true;
  }
  // A folder made for this file alone goes again.
  if (MadeFolder(folder) &&
      std::none_of(
          written_.begin(), written_.end(),
          [&](const std::string& w) { return FolderOf(w) == folder; }) &&
      rmdir(folder.c_str()) == 0) {
    made_.erase(std::find(made_.begin(), made_.end(), folder));
    folders_.erase(std::find(folders_.begin(), folders_.end(), folder));
  }
  return false;
}

bool Emitter::Send(const Sender& send) const {
  std::string where;
  for (const std::string& folder : folders_)
    where += (where.empty() ? "" : " and ") + folder;
  const bool made = folders_.size() == 1 && MadeFolder(folders_[0]);
  return send(where, made, written_);
}

}  // namespace dcmlib
