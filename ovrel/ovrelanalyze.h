// ANALYZE 7.5 file pairs: the 348-byte header (.hdr) and the raw voxel
// file (.img) beside it.  Reads and writes headers in either byte order
// and moves raw voxel buffers between files and memory.
#ifndef OVREL_OVRELANALYZE_H
#define OVREL_OVRELANALYZE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The ANALYZE 7.5 header exactly as it lies in a .hdr file (348 bytes).
// Offsets are checked at compile time in ovrelanalyze.cpp.
struct dsr {
  // header key
  int32_t sizeof_hdr;     //   0
  char data_type[10];     //   4
  char db_name[18];       //  14
  int32_t extents;        //  32
  int16_t session_error;  //  36
  char regular;           //  38
  char hkey_un0;          //  39
  // image dimension
  int16_t dim[8];    //  40: dim[0] dimension count, dim[1..4] x, y, z, frames
  int16_t unused8;   //  56
  int16_t unused9;   //  58
  int16_t unused10;  //  60
  int16_t unused11;  //  62
  int16_t unused12;  //  64
  int16_t unused13;  //  66
  int16_t unused14;  //  68
  int16_t datatype;  //  70
  int16_t bitpix;    //  72
  int16_t dim_un0;   //  74
  float pixdim[8];   //  76: pixdim[1..3] voxel size
  float vox_offset;  // 108
  float funused1;    // 112
  float funused2;    // 116
  float funused3;    // 120
  float cal_max;     // 124
  float cal_min;     // 128
  float compressed;  // 132
  float verified;    // 136
  int32_t glmax;     // 140
  int32_t glmin;     // 144
  // data history
  char descrip[80];     // 148
  char aux_file[24];    // 228
  char orient;          // 252
  char originator[10];  // 253
  char generated[10];   // 263
  char scannum[10];     // 273
  char patient_id[10];  // 283
  char exp_date[10];    // 293
  char exp_time[10];    // 303
  char hist_un0[3];     // 313
  int32_t views;        // 316
  int32_t vols_added;   // 320
  int32_t start_field;  // 324
  int32_t field_skip;   // 328
  int32_t omax;         // 332
  int32_t omin;         // 336
  int32_t smax;         // 340
  int32_t smin;         // 344
};

class Analyze {
 public:
  // Voxel type codes of the header's `datatype`.  Only unsigned char,
  // signed short, float and double voxels are read and written.
  static constexpr int16_t DT_NONE = 0;
  static constexpr int16_t DT_UNKNOWN = 0;
  static constexpr int16_t DT_BINARY = 1;
  static constexpr int16_t DT_UNSIGNED_CHAR = 2;
  static constexpr int16_t DT_SIGNED_SHORT = 4;
  static constexpr int16_t DT_SIGNED_INT = 8;
  static constexpr int16_t DT_FLOAT = 16;
  static constexpr int16_t DT_COMPLEX = 32;
  static constexpr int16_t DT_DOUBLE = 64;
  static constexpr int16_t DT_RGB = 128;
  static constexpr int16_t DT_ALL = 256;

  // Size of the name buffers of GetFileNames; a name given to this class
  // may have at most NAME_BUF - 5 characters (room for ".hdr" and NUL).
  static constexpr int NAME_BUF = 512;

  dsr hdr;       // header in host byte order once read
  bool swapped;  // the last header read came from the other byte order

  Analyze();

  // All 348 bytes zero, then sizeof_hdr 348, extents 16384, regular 'r'.
  void SetDefaultHeader();

  // Derives "<root>.hdr" and "<root>.img" from a name that ends in
  // ".hdr", ".img" or neither.  Both outputs must hold NAME_BUF bytes.
  // A name longer than NAME_BUF - 5 characters is refused: both outputs
  // become empty and the result is false.
  bool GetFileNames(const char* name, char* hdrName, char* imgName);

  bool ReadHeader(const char* hdrName);
  bool ReadHeader(FILE* f);

  // Reads one 3-D frame; returns a new[] byte buffer (caller releases
  // with delete[]) or null.  `bits` receives 8, 16, 32 or 64.
  unsigned char* ReadPixels(const char* imgName, int& bits);
  unsigned char* ReadPixelsFromFp(FILE* f, int& bits);
  // Same, naming `fileName` in its error messages.
  unsigned char* ReadPixelsFromFp(FILE* f, int& bits, const char* fileName);

  // Reads `count` voxels in one block, reversing their bytes in memory
  // when `swapped`.
  bool ReadToBuffer(FILE* f, unsigned char* buf, long count, int bytesPerVoxel);

  // Header and first 3-D frame of a pair; null on failure.
  unsigned char* ReadAll(const char* name);

  bool WriteHeader(const char* hdrName, bool swap);
  bool WritePixelBuf(FILE* f, const unsigned char* data, int count);
  bool WritePixels(const char* imgName, const unsigned char* data);
  bool WriteAll(const char* name, const unsigned char* data, bool swap);

  // Number of voxels of one 3-D frame, dim[1]*dim[2]*dim[3], or 0 when a
  // dimension is not positive.
  long PixelCount() const;

  // Bytes per voxel of the header's datatype, 0 when not supported.
  int BytesPerVoxel() const;

  // Checks the header's frame size for reading: positive dimensions and
  // a voxel count that fits a 32-bit count.  On failure prints a message
  // naming `fileName` on standard error and returns false.
  bool CheckFrameSize(const char* fileName) const;

  // Opens a header or image file for reading ("rb") when it is a regular
  // file (or a link to one); null otherwise.  A name that is there but no
  // regular file (a FIFO, a device) is named on standard error; a missing
  // one is left to the caller.
  static FILE* OpenForReading(const char* name);

  // Bytes from the current position of `f` to its end, or -1 when that
  // cannot be known (not a regular file).
  static long long BytesLeft(FILE* f);

  // Reverses the bytes of each of `count` values of `width` (2, 4 or 8)
  // bytes in place; other widths are left alone.
  static void ReverseBytes(unsigned char* buf, size_t count, int width);

  static void swap_hdr(dsr* h);
  static void swap_long(unsigned char* p);
  static void swap_short(unsigned char* p);
};

// True when the host stores multi-byte numbers most significant byte first.
bool IsBigEndian();

#endif
