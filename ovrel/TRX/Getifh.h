// 4dfp interfile header: the in-memory record, its reader and writers,
// and the image-name root helper shared by the 4dfp routines.
#ifndef OVREL_TRX_GETIFH_H
#define OVREL_TRX_GETIFH_H

#include <cstdint>

// The parsed contents of a "<root>.4dfp.ifh" header. Text fields are
// NUL-terminated; the reader stores at most size-1 characters in each.
struct IFH {
  char interfile[32];                 // cleared by the reader, never written
  char version_of_keys[32];           // "version of keys"
  char conversion_program[256];       // "conversion program"
  char name_of_data_file[256];        // "name of data file"
  char number_format[32];             // "number format"
  char imagedata_byte_order[32];      // "imagedata byte order": bigendian /
                                      // littleendian
  int32_t number_of_bytes_per_pixel;  // "number of bytes per pixel"
  int32_t number_of_dimensions;       // "number of dimensions"
  int32_t
      matrix_size[4];   // "matrix size [1..4]": columns, rows, slices, frames
  int32_t orientation;  // "orientation": 2, 3 or 4
  float scaling_factor[4];  // "scaling factor (mm/pixel) [1..4]"
  float mmppix[3];          // "mmppix": signed voxel size per axis
  float center[3];          // "center": volume centre in mm
};

// Longest file name (without the terminating NUL) the 4dfp routines build.
constexpr int IFH_MAXNAME = 255;

// Writes `name` without its trailing known image extensions (.rec, .img,
// .ifh, .4dfp, .hdr, .conc, repeatedly) into `root`. `root` must hold
// strlen(name)+1 bytes; a buffer of IFH_MAXNAME+1 bytes suffices for any
// name the other 4dfp routines accept.
void getroot(const char* name, char* root);

// Reads getroot(name) + ".4dfp.ifh" into *ifh, filling in the byte order,
// mmppix and center when the header leaves them out. 0 on success, -1 on
// failure (with a message on standard error).
// 1 when an "imagedata byte order" value says "bigendian", 0 when it says
// "littleendian" (in any case, trailing white space aside), -1 otherwise.
int ByteOrderIsBig(const char* value);
int Getifh(const char* name, IFH* ifh);

// Header writers. `order` is 'b'/'B' (most significant byte first),
// 'l'/'L' (least significant first) or anything else for the host order.
// Each returns 0, or -1 when the header cannot be created or closed.
int Writeifh(const char* program, const char* dataName, IFH* ifh, char order);
// Writes the record of Writeifh into the file `path` (a temporary name,
// say) with `dataName` as the name of the data file, and prints nothing;
// the orientation line is left out when ifh->orientation is 0.  0, or -1
// when the file cannot be created, written or closed.
int WriteifhAs(const char* path, const char* program, const char* dataName,
               IFH* ifh, char order);
int writeifhe(const char* program, const char* dataName, int* dims,
              float* voxdims, int orientation, char order);
int writeifhmce(const char* program, const char* dataName, int* dims,
                float* voxdims, int orientation, float* mmppix, float* center,
                char order);
// Host byte order; ends the process with status -1 when the header cannot
// be created.
int writeifhmc(const char* program, const char* dataName, int* dims,
               float* voxdims, int orientation, float* mmppix, float* center);

// Prints this module's revision identification line to standard output.
void Getifh_rcs();

// 1 when the host stores numbers most significant byte first, else 0.
int CPU_is_bigendian();

#endif
