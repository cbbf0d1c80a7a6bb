// Processing records.
#include "ovrel/TRX/rec.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ovrel/TRX/Getifh.h"
#include "ovrel/regularfile.h"

namespace {

// Name of the record the start functions opened last; empty before any.
std::string recfile;

// The length test must come first: for a name shorter than ext, s.size() - n would wrap and
// compare would throw.
bool EndsWith(const std::string& s, const char* ext) {
  const size_t n = std::strlen(ext);
  return s.size() >= n && s.compare(s.size() - n, n, ext) == 0;
}

// Gives an empty string for a null argv, a null entry or an index out of range. Index 0 is exempt
// from the argc test because the per-line layout asks for it even when argc is 0.
const char* Arg(int argc, char** argv, int i) {
  if (!argv || i < 0 || (i >= argc && i > 0) || !argv[i]) return "";
  return argv[i];
}

// Shared body of the four start functions. It creates or truncates the record and closes it again;
// only the name in recfile is kept, and catrec, printrec and endrec reopen the file by that name
// to append.
int StartRecord(const char* caller, const char* outfile, int argc, char** argv,
                const char* ident, bool perLine, bool withMachine, char order) {
  // For example, "a.img" and "a.img.rec.rec" both give root "a.img" and record "a.img.rec". A null
  // outfile gives ".rec".
  std::string root = outfile ? outfile : "";
  while (EndsWith(root, ".rec")) root.erase(root.size() - 4);
  std::string name = root + ".rec";
  // The limit leaves room for a terminating null, so the longest accepted name has 1023
  // characters.
  if (name.size() >= static_cast<size_t>(REC_MAXTEXT)) {
    // Forget the previous record so that later appends fail instead of
    // extending an unrelated file.
    recfile.clear();
    std::fprintf(stderr, "%s: %s filename too long\n", caller, name.c_str());
    return -1;
  }
  // Set before the open, so that after a failed open later calls refer to this name and not to the
  // previous record.
  recfile = name;
  FILE* fp = std::fopen(recfile.c_str(), "w");
  if (!fp) {
    std::fprintf(stderr, "%s: %s write error\n", caller, recfile.c_str());
    return -1;
  }
  char text[REC_MAXTEXT];
  get_time_usr(text);
  std::fprintf(fp, "rec %s  %s", root.c_str(), text);
  // The time stamp is already written, so its buffer can be reused here. If the machine text is
  // unavailable, the header line simply ends and the record goes on.
  if (withMachine && get_machine_info(text))
    std::fprintf(fp, "@%s\n", text);
  else
    std::fprintf(fp, "\n");

  // Arguments are written straight to the file, so a command line of any
  // length is recorded in full.
  const char* id = ident ? ident : "";
  if (perLine) {
    // The last argument carries no continuation backslash. With argc 3, arguments 0 and 1 end in a
    // backslash and argument 2 does not; with argc 0, one empty argument line is written.
    const int last = argc > 1 ? argc - 1 : 0;
    for (int i = 0; i < last; i++)
      std::fprintf(fp, "\t%s\t\\\n", Arg(argc, argv, i));
    std::fprintf(fp, "\t%s\n", Arg(argc, argv, last));
    std::fprintf(fp, "%s\n", id);
  } else {
    for (int i = 0; i < argc; i++) std::fprintf(fp, "%s ", Arg(argc, argv, i));
    std::fprintf(fp, "\n%s\n", id);
  }
  if (withMachine) {
    const char* word;
    if (order == 'b' || order == 'B')
      word = "bigendian";
    else if (order == 'l' || order == 'L')
      word = "littleendian";
    else
      word = CPU_is_bigendian() ? "bigendian" : "littleendian";
    std::fprintf(fp, "%s\n", word);
  }
  // The error flag has to be read before fclose releases the stream. fclose is checked as well,
  // because buffered text may reach the disk, and fail, only there.
  bool bad = std::ferror(fp) != 0;
  if (std::fclose(fp) != 0) bad = true;
  if (bad) {
    std::fprintf(stderr, "%s: %s write error\n", caller, recfile.c_str());
    return -1;
  }
  return 0;
}

// Appends `in` to `out`, reducing every run of empty lines to one.
bool CopySqueezed(FILE* in, FILE* out) {
  int newlines = 1;  // the copy starts as if after a line end
  char buf[8192];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) {
    for (size_t i = 0; i < got; i++) {
      if (buf[i] == '\n') {
        // Two line ends in a row make one empty line, and further ones are dropped: "a\n\n\n\nb"
        // becomes "a\n\nb". The count outlives the buffer, so runs that cross a block boundary are
        // squeezed too.
        if (newlines >= 2) continue;
        newlines++;
      } else {
        newlines = 0;
      }
      if (std::fputc(buf[i], out) == EOF) return false;
    }
  }
  return !std::ferror(in);
}

// Closes fp in either case, so the caller must not use it afterwards; true only if no earlier
// write and no final flush failed.
bool CloseOk(FILE* fp) {
  bool ok = std::ferror(fp) == 0;
  if (std::fclose(fp) != 0) ok = false;
  return ok;
}

}  // namespace

// The order argument is 0 because it is read only when machine text is requested.
int startrec(const char* outfile, int argc, char** argv, const char* ident) {
  return StartRecord("startrec", outfile, argc, argv, ident, false, false, 0);
}

int startrece(const char* outfile, int argc, char** argv, const char* ident,
              char order) {
  return StartRecord("startrece", outfile, argc, argv, ident, false, true,
                     order);
}

int startrecl(const char* outfile, int argc, char** argv, const char* ident) {
  return StartRecord("startrecl", outfile, argc, argv, ident, true, false, 0);
}

int startrecle(const char* outfile, int argc, char** argv, const char* ident,
               char order) {
  return StartRecord("startrecle", outfile, argc, argv, ident, true, true,
                     order);
}

// An input without a usable record is not fatal: a line saying so goes into the current record and
// the result is 1.
int catrec(const char* file) {
  if (recfile.empty() || ::access(recfile.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "catrec: recfile not initialized\n");
    return -1;
  }
  std::string name = file ? file : "";
  // Image names lead to the record beside them, "x.4dfp.img" to "x.4dfp.img.rec"; other names are
  // opened as given.
  if (EndsWith(name, ".img") || EndsWith(name, ".trk") ||
      EndsWith(name, ".conc"))
    name += ".rec";
  // Only a regular file is copied: a FIFO would block the copy until a
  // writer comes, and a folder or device holds no record.
  std::string why;
  FILE* in = ovrel::OpenRegularFile(name.c_str(), &why);
  if (in) {
    std::printf("including: %s in %s\n", name.c_str(), recfile.c_str());
    FILE* out = std::fopen(recfile.c_str(), "a");
    if (!out) {
      std::fclose(in);
      std::fprintf(stderr, "catrec: %s write error\n", recfile.c_str());
      return -1;
    }
    bool ok = CopySqueezed(in, out);
    std::fclose(in);
    // CloseOk runs even after a failed copy, so the stream is released on both paths.
    if (!CloseOk(out)) ok = false;
    if (!ok) {
      std::fprintf(stderr, "catrec: %s copy to %s failed\n", name.c_str(),
                   recfile.c_str());
      return -1;
    }
    return 0;
  }
  FILE* out = std::fopen(recfile.c_str(), "a");
  if (!out) {
    std::fprintf(stderr, "printrec: %s write error\n", recfile.c_str());
    return -1;
  }
  if (why == ovrel::kNotRegularFile)
    std::fprintf(out, "%s is not a regular file\n", name.c_str());
  else
    std::fprintf(out, "%s not found\n", name.c_str());
  if (!CloseOk(out)) {
    std::fprintf(stderr, "printrec: %s write error\n", recfile.c_str());
    return -1;
  }
  return 1;
}

// Opens and closes the record on each call, so the text is handed to the system before the return.
// A null text appends nothing and still succeeds if the record opens.
int printrec(const char* text) {
  FILE* fp = recfile.empty() ? nullptr : std::fopen(recfile.c_str(), "a");
  if (!fp) {
    std::fprintf(stderr, "printrec: %s write error\n", recfile.c_str());
    return -1;
  }
  if (text) std::fputs(text, fp);
  if (!CloseOk(fp)) {
    std::fprintf(stderr, "printrec: %s write error\n", recfile.c_str());
    return -1;
  }
  return 0;
}

// Leaves recfile set, so a later printrec or catrec would still append after the closing line.
int endrec() {
  FILE* fp = recfile.empty() ? nullptr : std::fopen(recfile.c_str(), "a");
  if (!fp) {
    std::fprintf(stderr, "endrec: recfile write error\n");
    return -1;
  }
  char text[REC_MAXTEXT];
  get_time_usr(text);
  std::fprintf(fp, "endrec %s\n", text);
  if (!CloseOk(fp)) {
    std::fprintf(stderr, "endrec: recfile write error\n");
    return -1;
  }
  return 0;
}

void get_time_usr(char* buf) {
  const std::time_t now = std::time(nullptr);
  char stamp[64];
  // The 24-character ctime layout, without its line end.
  if (::ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
  if (char* nl = std::strchr(stamp, '\n')) *nl = '\0';
  // The entry belongs to the C library and a later lookup may overwrite it, so the name is copied
  // into buf at once. The effective user is the one looked up.
  const struct passwd* pw = ::getpwuid(::geteuid());
  const char* user = (pw && pw->pw_name) ? pw->pw_name : "UNKNOWN";
  std::snprintf(buf, REC_MAXTEXT, "%s  %s", stamp, user);
}

int get_machine_info(char* buf) {
  struct utsname u;
  if (::uname(&u) < 0) return 0;
  // Text beyond REC_MAXTEXT - 1 characters is cut, and buf stays null-terminated. When uname
  // fails, buf is left untouched.
  std::snprintf(buf, REC_MAXTEXT, "%s %s %s %s", u.nodename, u.sysname,
                u.release, u.machine);
  return 1;
}

void rec_rcsid() { std::printf("rec.cpp: 4dfp processing records, trx 1.0\n"); }
