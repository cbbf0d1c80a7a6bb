// What the fuzz targets share: a scratch folder of their own for the files
// a reader is given, and whole-file writes into it.
#ifndef FUZZ_FUZZKIT_H
#define FUZZ_FUZZKIT_H

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzkit {

// The scratch folder of this process, made on first use and removed with
// its files at exit.
inline const std::string& Scratch() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/slicegraft-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) std::abort();
    static std::string removed;
    removed = pattern;
    std::atexit([] {
      std::string command = "rm -rf '" + removed + "'";
      if (std::system(command.c_str()) != 0) return;
    });
    return pattern;
  }();
  return folder;
}

// Writes size bytes from data to path (replacing it); aborts when the
// scratch folder cannot be written, which is no finding of the target.
inline void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

}  // namespace fuzzkit

#endif  // FUZZ_FUZZKIT_H
