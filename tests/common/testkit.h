// The test toolkit shared by every test folder: scratch folders, whole-file
// reads and writes, argument vectors, captured standard streams and locales
// built from the system's locale sources.
#ifndef TESTS_COMMON_TESTKIT_H
#define TESTS_COMMON_TESTKIT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testkit {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "sgtest") {
    std::string pattern =
        (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(&pattern[0]) == nullptr)
      throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
  const std::string all = ReadFile(path);
  return std::vector<unsigned char>(all.begin(), all.end());
}

inline bool WriteFile(const std::string& path, const void* data, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  return out.good();
}

inline bool WriteFile(const std::string& path, const std::string& text) {
  return WriteFile(path, text.data(), text.size());
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A mutable argument vector "<program> <words...>" terminated by a null
// pointer, as main() receives it; the parsers under test may write into it.
class ArgV {
 public:
  explicit ArgV(const std::vector<std::string>& words,
                const std::string& program = "prog") {
    store_.push_back(program);
    store_.insert(store_.end(), words.begin(), words.end());
    for (std::string& s : store_) pointers_.push_back(&s[0]);
    pointers_.push_back(nullptr);
  }
  ArgV(const ArgV&) = delete;
  ArgV& operator=(const ArgV&) = delete;

  int argc() const { return static_cast<int>(store_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> pointers_;
};

// Captures what is written to one standard stream (fd 1 or 2), by stdio or
// directly to the descriptor, from construction until Take().
class Captured {
 public:
  explicit Captured(int fd) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    std::string pattern =
        (fs::temp_directory_path() / "sgcapture-XXXXXX").string();
    file_ = mkstemp(&pattern[0]);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(pattern.c_str());
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~Captured() {
    Restore();
    if (file_ >= 0) close(file_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // Ends the capture and returns what was written.
  std::string Take() {
    Restore();
    std::string text;
    if (lseek(file_, 0, SEEK_SET) == 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(file_, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// Capture of stdout or stderr from one call to the next, in the shape of a
// start call and a take call:
//   testkit::CaptureStderr(); Run(); std::string err = GetCapturedStderr();
namespace detail {
inline std::unique_ptr<Captured>& CaptureSlot(int fd) {
  static std::unique_ptr<Captured> out, err;
  return fd == 1 ? out : err;
}
inline void StartCapture(int fd) {
  CaptureSlot(fd).reset();  // an unfinished capture ends first
  CaptureSlot(fd) = std::make_unique<Captured>(fd);
}
inline std::string TakeCapture(int fd) {
  std::unique_ptr<Captured> capture = std::move(CaptureSlot(fd));
  return capture ? capture->Take() : std::string();
}
}  // namespace detail

inline void CaptureStdout() { detail::StartCapture(1); }
inline void CaptureStderr() { detail::StartCapture(2); }
inline std::string GetCapturedStdout() { return detail::TakeCapture(1); }
inline std::string GetCapturedStderr() { return detail::TakeCapture(2); }

// Ends the whole test process (SIGALRM) when the scope is still running
// after `seconds`: a test of something that must not block fails instead
// of hanging.
class Deadline {
 public:
  explicit Deadline(unsigned seconds) { alarm(seconds); }
  ~Deadline() { alarm(0); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

// Builds the locale `name` from the system's locale source `source` (UTF-8)
// into folder, for use through LOCPATH; false when localedef or the source
// is missing.  Needs no root.
inline bool MakeLocale(const std::string& folder, const std::string& source,
                       const std::string& name) {
  const std::string command = "localedef -i " + source + " -f UTF-8 '" +
                              folder + "/" + name + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The sample DICOM files shipped with Debian's python3-pydicom.
inline std::string PydicomSample(const std::string& name) {
  return "/usr/lib/python3/dist-packages/pydicom/data/test_files/" + name;
}

}  // namespace testkit

#endif  // TESTS_COMMON_TESTKIT_H
