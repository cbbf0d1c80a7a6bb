// Processing records: the plain-text ".rec" history written beside an
// output image (program, time, user, machine, command line, the records
// of the inputs, closing time stamp).
#ifndef OVREL_TRX_REC_H
#define OVREL_TRX_REC_H

// Start a record for `outfile` (trailing ".rec" extensions removed, ".rec"
// appended): a header line, the command line, the identification text.
// The "e" forms add the machine text and a byte-order line; the "l" forms
// put one argument per line. 0, or -1 when the record cannot be created.
int startrec(const char* outfile, int argc, char** argv, const char* ident);
int startrece(const char* outfile, int argc, char** argv, const char* ident,
              char order);
int startrecl(const char* outfile, int argc, char** argv, const char* ident);
int startrecle(const char* outfile, int argc, char** argv, const char* ident,
               char order);

// Copies the record of `file` (".rec" appended to names ending in .img,
// .trk or .conc) into the current record: 0 when copied, 1 when not found,
// -1 on error.
int catrec(const char* file);
// Appends `text` unchanged; 0 or -1.
int printrec(const char* text);
// Appends the closing "endrec" line; 0 or -1.
int endrec();

// Size of the buffers get_time_usr and get_machine_info write into.
constexpr int REC_MAXTEXT = 1024;

// Writes "<ctime without line end>  <login name>" into buf (REC_MAXTEXT bytes).
void get_time_usr(char* buf);
// Writes "node system release machine" into buf (REC_MAXTEXT bytes);
// 1 on success, 0 when the system information is not available.
int get_machine_info(char* buf);

// Prints this module's revision identification line to standard output.
void rec_rcsid();

#endif
