// 4dfp interfile header reader and writers.
#include "ovrel/TRX/Getifh.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovrel/regularfile.h"

namespace {

const char* const kRootExtensions[] = {".rec",  ".img", ".ifh",
                                       ".4dfp", ".hdr", ".conc"};

// getroot on std::string: strip the known extensions, last first, as long
// as the text after the final '.' is one of them.
std::string RootOf(const char* name) {
  std::string root = name ? name : "";
  for (;;) {
    std::string::size_type dot = root.rfind('.');
    if (dot == std::string::npos) break;
    bool known = false;
    for (const char* ext : kRootExtensions) {
      if (root.compare(dot, std::string::npos, ext) == 0) {
        known = true;
        break;
      }
    }
    if (!known) break;
    root.erase(dot);
  }
  return root;
}

// Header file name of `name`, or an empty string (after a message naming
// the file) when it would exceed the name limit.
std::string HeaderName(const char* caller, const char* name) {
  std::string hdr = RootOf(name) + ".4dfp.ifh";
  if (hdr.size() > static_cast<size_t>(IFH_MAXNAME)) {
    std::fprintf(stderr, "%s: %s filename too long\n", caller, hdr.c_str());
    return std::string();
  }
  return hdr;
}

// Copies at most size-1 characters of src into the text field dst.
void CopyField(char* dst, size_t size, const char* src) {
  std::strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

// Longest leading decimal integer of s, 0 when there is none; values out of
// the int range are clamped.
int ToInt(const char* s) {
  errno = 0;
  long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Up to three blank-separated numbers from s into v; missing ones stay as they
// are.
void ToFloats3(const char* s, float* v) {
  for (int i = 0; i < 3; i++) {
    char* end = nullptr;
    float f = std::strtof(s, &end);
    if (end == s) break;
    v[i] = f;
    s = end;
  }
}

// Index i of "... [i] ..." in key when 1 <= i <= 4, else 0.
int KeyIndex(const char* key) {
  const char* open = std::strchr(key, '[');
  if (!open) return 0;
  char* end = nullptr;
  long i = std::strtol(open + 1, &end, 10);
  if (end == open + 1) return 0;
  while (*end == ' ' || *end == '\t') end++;
  if (*end != ']') return 0;
  return (i >= 1 && i <= 4) ? static_cast<int>(i) : 0;
}

// KeyIndex of an indexed key whose value is being read; a bad index is
// shown with its line, and 0 is returned.
int CheckedKeyIndex(const char* key, const char* value) {
  const int i = KeyIndex(key);
  if (!i) std::fprintf(stderr, ">>> %s := %s <<<\n", key, value);
  return i;
}

// True when the byte-order word of a written header is "bigendian".
bool WritesBigEndian(char order) {
  if (CPU_is_bigendian()) return !(order == 'l' || order == 'L');
  return order == 'b' || order == 'B';
}

const char* OrderWord(bool big) { return big ? "bigendian" : "littleendian"; }

// Closes fp; -1 when a write or the close failed.
int CloseChecked(FILE* fp) {
  bool bad = std::ferror(fp) != 0;
  if (std::fclose(fp) != 0) bad = true;
  return bad ? -1 : 0;
}

// The lines shared by the loose-value writers, up to the scaling factors.
void WriteLooseLines(FILE* fp, const char* program, const char* dataLine,
                     int* dims, float* voxdims, int orientation,
                     const char* orderWord, const char* dimsFormat) {
  std::fprintf(fp, "INTERFILE\t:=\n");
  std::fprintf(fp, "version of keys\t:= 3.3\n");
  std::fprintf(fp, "number format\t\t:= float\n");
  std::fprintf(fp, "conversion program\t:= %s\n", program ? program : "");
  std::fprintf(fp, "name of data file\t:= %s\n", dataLine);
  std::fprintf(fp, "number of bytes per pixel\t:= %d\n", 4);
  std::fprintf(fp, "imagedata byte order\t:= %s\n", orderWord);
  std::fprintf(fp, "orientation\t\t:= %d\n", orientation);
  std::fprintf(fp, dimsFormat, 4);
  for (int i = 0; i < 4; i++)
    std::fprintf(fp, "matrix size [%d]\t:= %d\n", i + 1, dims[i]);
  for (int i = 0; i < 3; i++)
    std::fprintf(fp, "scaling factor (mm/pixel) [%d]\t:= %f\n", i + 1,
                 voxdims[i]);
}

void WriteMmppixCenter(FILE* fp, const float* mmppix, const float* center) {
  std::fprintf(fp, "mmppix\t:= %10.6f%10.6f%10.6f\n", mmppix[0], mmppix[1],
               mmppix[2]);
  std::fprintf(fp, "center\t:= %10.4f%10.4f%10.4f\n", center[0], center[1],
               center[2]);
}

}  // namespace

int CPU_is_bigendian() {
  const uint32_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 0 ? 1 : 0;
}

void getroot(const char* name, char* root) {
  std::string r = RootOf(name);
  std::memcpy(root, r.c_str(), r.size() + 1);
}

int ByteOrderIsBig(const char* value) {
  std::string word(value != nullptr ? value : "");
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back())))
    word.pop_back();
  for (char& c : word)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "bigendian") return 1;
  if (word == "littleendian") return 0;
  return -1;
}

int Getifh(const char* name, IFH* ifh) {
  std::string hdr = HeaderName("Getifh", name);
  if (hdr.empty()) return -1;
  std::string why;
  FILE* fp = ovrel::OpenRegularFile(hdr.c_str(), &why);
  if (!fp) {
    if (why == ovrel::kNotRegularFile)
      std::fprintf(stderr, "Getifh: %s: %s\n", hdr.c_str(), why.c_str());
    else
      std::fprintf(stderr, "Getifh: %s read error\n", hdr.c_str());
    return -1;
  }
  std::memset(ifh, 0, sizeof(*ifh));
  bool haveOrder = false, haveCenter = false, haveMmppix = false;

  // Whole lines are read, however long, so a long line is never split
  // into pieces that could be taken for entries of their own.
  char* line = nullptr;
  size_t cap = 0;
  int status = 0;
  while (::getline(&line, &cap, fp) != -1) {
    if (char* nl = std::strrchr(line, '\n')) *nl = '\0';
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    char* sep = std::strstr(line, ":=");
    if (!sep) continue;
    *sep = '\0';
    char* key = line;
    char* value = sep + 2;
    while (*value && std::isspace(static_cast<unsigned char>(*value))) value++;
    for (char* p = key; *p; p++)
      *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));

    if (std::strstr(key, "version of keys"))
      CopyField(ifh->version_of_keys, sizeof ifh->version_of_keys, value);
    if (std::strstr(key, "conversion program"))
      CopyField(ifh->conversion_program, sizeof ifh->conversion_program, value);
    if (std::strstr(key, "name of data file"))
      CopyField(ifh->name_of_data_file, sizeof ifh->name_of_data_file, value);
    if (std::strstr(key, "number format"))
      CopyField(ifh->number_format, sizeof ifh->number_format, value);
    if (std::strstr(key, "imagedata byte order")) {
      // Only the two orders there are: any other word would be read as
      // one of them, and every voxel with it.
      if (ByteOrderIsBig(value) < 0) {
        std::fprintf(stderr,
                     "Getifh: %s: imagedata byte order \"%s\" is neither "
                     "bigendian nor littleendian\n",
                     hdr.c_str(), value);
        status = -1;
        break;
      }
      CopyField(ifh->imagedata_byte_order, sizeof ifh->imagedata_byte_order,
                value);
      haveOrder = true;
    }
    if (std::strstr(key, "number of bytes per pixel"))
      ifh->number_of_bytes_per_pixel = ToInt(value);
    if (std::strstr(key, "number of dimensions"))
      ifh->number_of_dimensions = ToInt(value);
    if (std::strstr(key, "matrix size")) {
      const int i = CheckedKeyIndex(key, value);
      if (!i) {
        status = -1;
        break;
      }
      ifh->matrix_size[i - 1] = ToInt(value);
    }
    if (std::strstr(key, "orientation")) ifh->orientation = ToInt(value);
    if (std::strstr(key, "scaling factor (mm/pixel)")) {
      const int i = CheckedKeyIndex(key, value);
      if (!i) {
        status = -1;
        break;
      }
      ifh->scaling_factor[i - 1] = std::strtof(value, nullptr);
    }
    if (std::strstr(key, "center")) {
      ToFloats3(value, ifh->center);
      haveCenter = true;
    }
    if (std::strstr(key, "mmppix")) {
      ToFloats3(value, ifh->mmppix);
      haveMmppix = true;
    }
  }
  std::free(line);
  std::fclose(fp);
  if (status) return status;

  if (!haveOrder)
    CopyField(ifh->imagedata_byte_order, sizeof ifh->imagedata_byte_order,
              "bigendian");
  if (!haveMmppix) {
    ifh->mmppix[0] = ifh->scaling_factor[0];
    ifh->mmppix[1] = -ifh->scaling_factor[1];
    ifh->mmppix[2] = -ifh->scaling_factor[2];
  }
  if (!haveCenter) {
    // The first axis counts its centre as m1 - m1/2, the other two as m/2 + 1.
    const int m1 = ifh->matrix_size[0], m2 = ifh->matrix_size[1],
              m3 = ifh->matrix_size[2];
    ifh->center[0] = static_cast<float>(m1 - m1 / 2) * ifh->mmppix[0];
    ifh->center[1] = (static_cast<float>(m2 / 2) + 1.0f) * ifh->mmppix[1];
    ifh->center[2] = (static_cast<float>(m3 / 2) + 1.0f) * ifh->mmppix[2];
  }
  return 0;
}

namespace {

// The lines of a full header record into an open file; the orientation
// line is left out when `withOrientation` is false.
int WriteRecord(FILE* fp, const char* program, const char* dataName, IFH* ifh,
                char order, bool withOrientation);

}  // namespace

int Writeifh(const char* program, const char* dataName, IFH* ifh, char order) {
  std::string hdr = HeaderName("Writeifh", dataName);
  if (hdr.empty()) return -1;
  FILE* fp = std::fopen(hdr.c_str(), "w");
  if (!fp) return -1;
  std::printf("Writing: %s\n", hdr.c_str());
  return WriteRecord(fp, program, dataName, ifh, order, true);
}

int WriteifhAs(const char* path, const char* program, const char* dataName,
               IFH* ifh, char order) {
  if (!path || std::strlen(path) > static_cast<size_t>(IFH_MAXNAME)) return -1;
  FILE* fp = std::fopen(path, "w");
  if (!fp) return -1;
  return WriteRecord(fp, program, dataName, ifh, order, ifh->orientation != 0);
}

namespace {

int WriteRecord(FILE* fp, const char* program, const char* dataName, IFH* ifh,
                char order, bool withOrientation) {
  // Text fields are printed with their size as the limit, so a record
  // whose text lacks its terminating NUL is never read past its field.
  std::fprintf(fp, "INTERFILE\t:=\n");
  std::fprintf(fp, "version of keys\t:= %.*s\n",
               static_cast<int>(sizeof ifh->version_of_keys),
               ifh->version_of_keys);
  std::fprintf(fp, "number format\t\t:= %.*s\n",
               static_cast<int>(sizeof ifh->number_format), ifh->number_format);
  std::fprintf(fp, "conversion program\t:= %s\n", program ? program : "");
  std::fprintf(fp, "name of data file\t:= %s\n", dataName ? dataName : "");
  std::fprintf(fp, "number of bytes per pixel\t:= %d\n",
               ifh->number_of_bytes_per_pixel);
  std::fprintf(fp, "imagedata byte order\t:= %s\n",
               OrderWord(WritesBigEndian(order)));
  if (withOrientation)
    std::fprintf(fp, "orientation\t\t:= %d\n", ifh->orientation);
  std::fprintf(fp, "number of dimensions\t:= %d\n", ifh->number_of_dimensions);
  for (int i = 0; i < 4; i++)
    std::fprintf(fp, "matrix size [%d]\t:= %d\n", i + 1, ifh->matrix_size[i]);
  for (int i = 0; i < 3; i++)
    std::fprintf(fp, "scaling factor (mm/pixel) [%d]\t:= %f\n", i + 1,
                 ifh->scaling_factor[i]);
  WriteMmppixCenter(fp, ifh->mmppix, ifh->center);
  return CloseChecked(fp);
}

}  // namespace

namespace {

// Opens the header of dataName for a loose-value writer (func names it in
// messages) and writes its lines up to the scaling factors; null when the
// name is refused or the file cannot be made.
FILE* StartLooseHeader(const char* func, const char* program,
                       const char* dataName, int* dims, float* voxdims,
                       int orientation, char order) {
  std::string hdr = HeaderName(func, dataName);
  if (hdr.empty()) return nullptr;
  FILE* fp = std::fopen(hdr.c_str(), "w");
  if (!fp) return nullptr;
  std::printf("Writing: %s\n", hdr.c_str());
  WriteLooseLines(fp, program, dataName ? dataName : "", dims, voxdims,
                  orientation, OrderWord(WritesBigEndian(order)),
                  "number of dimensions\t:= %d\n");
  return fp;
}

}  // namespace

int writeifhe(const char* program, const char* dataName, int* dims,
              float* voxdims, int orientation, char order) {
  FILE* fp = StartLooseHeader("writeifhe", program, dataName, dims, voxdims,
                              orientation, order);
  return fp ? CloseChecked(fp) : -1;
}

int writeifhmce(const char* program, const char* dataName, int* dims,
                float* voxdims, int orientation, float* mmppix, float* center,
                char order) {
  FILE* fp = StartLooseHeader("writeifhmce", program, dataName, dims, voxdims,
                              orientation, order);
  if (!fp) return -1;
  WriteMmppixCenter(fp, mmppix, center);
  return CloseChecked(fp);
}

int writeifhmc(const char* program, const char* dataName, int* dims,
               float* voxdims, int orientation, float* mmppix, float* center) {
  const char* prog = program ? program : "";
  std::string hdr = RootOf(dataName) + ".4dfp.ifh";
  if (hdr.size() > static_cast<size_t>(IFH_MAXNAME)) {
    std::fprintf(stderr, "%s: %s filename too long\n", prog, hdr.c_str());
    std::exit(-1);
  }
  FILE* fp = std::fopen(hdr.c_str(), "w");
  if (!fp) {
    std::fprintf(stderr, "%s: %s write error\n", prog, hdr.c_str());
    std::exit(-1);
  }
  const char* data = dataName ? dataName : "";
  const char* slash = std::strrchr(data, '/');
  const char* base = slash ? slash + 1 : data;
  WriteLooseLines(fp, program, base, dims, voxdims, orientation,
                  OrderWord(CPU_is_bigendian() != 0),
                  "number of dimensions   := %d\n");
  WriteMmppixCenter(fp, mmppix, center);
  return CloseChecked(fp);
}

void Getifh_rcs() {
  std::printf(
      "Getifh.cpp: 4dfp interfile header reader and writers, trx 1.0\n");
}
