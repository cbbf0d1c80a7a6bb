/*
 * Writes an 8-bit grey or RGB picture to disk as a PNG so that the destination name changes only
 * once the data is complete. WritePngFile checks the picture and the destination, creates a
 * temporary file beside it, and passes the open stream to Encode, which drives libpng. Errors
 * inside libpng come back through OnError as a text and a jump, which Encode turns into a false
 * return. Flush, sync and close must then succeed before the rename; a failure after the temporary
 * file exists removes it.
 */
#include "ovrel/pngfile.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string Failure(const std::string& path, const std::string& why) {
  return path + ": cannot be written: " + why;
}

// libpng reports its errors here; the text is kept for the reason and the
// write is left through the jump that png_write_png's caller set.
void OnError(png_structp png, png_const_charp message) {
  std::string* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message;
  // libpng requires that an error handler does not return, so control goes to the setjmp branch in
  // Encode.
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// The encoding step, apart so that no object with a destructor lives in
// the frame that the error jump leaves.
bool Encode(FILE* file, const Picture& picture, std::string& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error,
                                            OnError, OnWarning);
  if (!png) {
    error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    error = "out of memory";
    return false;
  }
  // Allocated before setjmp and not reassigned afterwards, so the pointer still has a defined
  // value when the error branch frees it.
  png_bytepp rows = static_cast<png_bytepp>(
      std::calloc(static_cast<size_t>(picture.height), sizeof(png_bytep)));
  if (!rows) {
    png_destroy_write_struct(&png, &info);
    error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    std::free(rows);
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8,
               picture.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Rows are packed without padding: at width 5 with 3 channels the stride is 15, and row 2 starts
  // at byte 30.
  const size_t stride = static_cast<size_t>(picture.width) * picture.channels;
  for (int y = 0; y < picture.height; ++y)
    rows[y] = const_cast<png_bytep>(picture.pixels.data() + y * stride);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  std::free(rows);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePngFile(const std::string& path, const Picture& picture,
                  std::string& reason) {
  if (picture.width < 1 || picture.height < 1 ||
      (picture.channels != 1 && picture.channels != 3) ||
      picture.pixels.size() != static_cast<size_t>(picture.width) *
                                   picture.height * picture.channels) {
    reason = Failure(path, "no picture to write");
    return false;
  }
  struct stat st;
  // lstat judges a link itself, not its target, so a link passes here and the rename replaces it.
  // A name that does not exist passes too.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    reason = Failure(path, "not a regular file");
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  // Staying in the same folder lets the rename work within one file system: "out/a.png" gives
  // "out/.a.png.part-XXXXXX".
  std::string pattern = folder + "." + base + ".part-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    reason = Failure(path, std::strerror(errno));
    return false;
  }
  const std::string temp = name.data();
  // mkstemp creates the file readable by its owner alone; this widens the mode.
  fchmod(fd, 0644);
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    reason = Failure(path, std::strerror(errno));
    close(fd);
    std::remove(temp.c_str());
    return false;
  }
  std::string error;
  const bool encoded = Encode(file, picture, error);
  errno = 0;
  const bool flushed = std::fflush(file) == 0 && fsync(fd) == 0;
  // Saved before fclose, which may change errno.
  const int flushError = errno;
  const bool closed = std::fclose(file) == 0;
  if (!encoded || !flushed || !closed) {
    reason = Failure(path, !encoded     ? error
                           : flushError ? std::strerror(flushError)
                                        : "the file did not close");
    std::remove(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    reason = Failure(path, std::strerror(errno));
    std::remove(temp.c_str());
    return false;
  }
  return true;
}
