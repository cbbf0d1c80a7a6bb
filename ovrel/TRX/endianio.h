// Byte-order file I/O for 4dfp data: arrays of 2- and 4-byte numbers in a
// chosen byte order, 4dfp geometry and frame loading, and the uniform
// fatal-error reporters of the 4dfp tools.
#ifndef OVREL_TRX_ENDIANIO_H
#define OVREL_TRX_ENDIANIO_H

#include <cstddef>
#include <cstdio>

// Exchange the two bytes / reverse the four bytes at p.
void swab2(unsigned char* p);
void swab4(unsigned char* p);

// Converts the byte order of a 348-byte ANALYZE 7.5 header, given as raw
// bytes, in place. Applying it twice restores the header.
void swab_hdr(unsigned char* hdr);

// Reads n floats stored most significant byte first when isbig is non-zero,
// least significant first otherwise; 0 on success, -1 on a short read.
int eread(float* buf, int n, int isbig, FILE* f);
// Writes n floats in the order `order` names ('b'/'B', 'l'/'L', else host).
// 0 on success, non-zero on failure. buf is not changed.
int ewrite(float* buf, int n, char order, FILE* f);
// The same for n values of `size` bytes (2 or 4).
int gread(void* buf, size_t size, int n, FILE* f, int isbig);
int gwrite(void* buf, size_t size, int n, FILE* f, char order);

// Read the 4dfp header of `name` into dims[4], voxdims[3], *orient and
// *isbig. 0, -1 (name too long or unusable geometry) or -2 (illegal
// orientation; the outputs are filled). An unreadable header ends the process.
int get_4dfp_dimoe(const char* name, int* dims, float* voxdims, int* orient,
                   int* isbig);
int get_4dfp_dimoe_quiet(const char* name, int* dims, float* voxdims,
                         int* orient, int* isbig);

// Reads frame `frame` (from 0) of root + ".4dfp.img" into buf, which must
// hold dims[0]*dims[1]*dims[2] floats. Ends the process on failure.
void load_4dfp_frame(const char* root, int* dims, int frame, int isbig,
                     float* buf);

// Print "<program>: ..." on standard error and end the process with status -1.
[[noreturn]] void errm(const char* program);
[[noreturn]] void errr(const char* program, const char* file);
[[noreturn]] void errw(const char* program, const char* file);
[[noreturn]] void errf(const char* program);

// Round trips of one million random floats through both byte orders;
// return 0 when all values survive, end the process otherwise.
int eread_ewrite_test();
int gread_gwrite_test();

// Prints this module's revision identification line to standard output.
void endianio_rcs();

#endif
