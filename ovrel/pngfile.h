// PNG pictures: 8-bit grey or RGB images written through libpng, under a
// temporary name in the destination folder and renamed when complete.
#ifndef OVREL_PNGFILE_H
#define OVREL_PNGFILE_H

#include <cstdint>
#include <string>
#include <vector>

// An 8-bit picture, rows top to bottom, `channels` bytes a pixel (1: grey,
// 3: red, green, blue).
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 1;
  std::vector<uint8_t> pixels;

  Picture() = default;
  Picture(int w, int h, int c, uint8_t fill = 0)
      : width(w),
        height(h),
        channels(c),
        pixels(static_cast<size_t>(w) * h * c, fill) {}
  uint8_t* At(int x, int y) {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * channels;
  }
};

// Writes `picture` as the PNG file `path`: a new file under a temporary
// name beside it, renamed over `path` when complete (a link there is
// replaced, never written through).  False, with the reason naming the
// file, when it cannot be written completely; nothing is then left.
bool WritePngFile(const std::string& path, const Picture& picture,
                  std::string& reason);

#endif  // OVREL_PNGFILE_H
