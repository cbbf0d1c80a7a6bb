// The command-line convention that slicegraft, dcm2vol and gfc share.
//
//  - -h / --help prints the full help on standard output; exit status 0.
//  - --version prints the program's version and those of the DCMTK and
//    NIfTI libraries it was built with on standard output; exit status 0.
//  - -q / --quiet drops the progress lines (each command reads the flag).
//  - An unknown option, an option without its value, a value that is not
//    what the option takes, or a wrong number of arguments is refused
//    before anything is read or written: one line "Error: <problem>" on
//    standard error, naming the option or the problem, then the short usage
//    (the synopsis and a pointer to --help); exit status 2.
//  - Every other error goes to standard error and names the file or folder
//    it is about; exit status 1.
//
// A command follows it in four calls:
//
//   AnyOption opt;
//   AddCommonOptions(opt);            // -h/--help, -q/--quiet, --version
//   opt.setOption('s'); ...           // the command's own options
//   opt.processCommandArgs(argc, argv);
//   int status;
//   if (!CheckCommandLine(opt, kMyCommand, status)) return status;
//
// and reads numeric values whole with ReadWholeNumber / ReadRealNumber,
// refusing a bad one with RefuseCommandLine (status kExitUsage).
#pragma once

#include <string>

class AnyOption;

namespace cli {

// Exit statuses of every command.
enum { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct Command {
  const char* program;   // name in the short usage: "dcm2vol"
  const char* synopsis;  // "dcm2vol [options] <DICOM_dir> <out_root>"
  void (*printHelp)();   // the full help, on standard output
  int minArgs;           // positional arguments the command needs
  int maxArgs;           // and takes at most
  // Prints the command's own text when fewer than minArgs are given (and
  // the status is then kExitUsage); null for the convention's refusal.
  void (*printTooFew)(AnyOption& opt);
};

// Registers -h/--help, -q/--quiet and --version.
void AddCommonOptions(AnyOption& opt);

// After the parse: answers --help and --version, and refuses what the
// parser could not use and a wrong number of positional arguments.  True
// when the run goes on; otherwise `status` is the exit status and the
// messages are printed.
bool CheckCommandLine(AnyOption& opt, const Command& command, int& status);

// The refusal of `given` positional arguments ("" when the command takes
// that many); `extra` is the first one beyond maxArgs.
std::string ArgCountProblem(const Command& command, int given,
                            const char* extra);

// "Error: <problem>" and the short usage on standard error.
void RefuseCommandLine(const Command& command, const std::string& problem);

// The short usage: "Usage: <synopsis>" and where the options are listed.
void PrintShortUsage(const Command& command);

// "<program> <version>", "DCMTK <version>", "NIfTI <version>", one a line.
void PrintVersion(const char* program);

// The project's version, "0.2.0".
const char* ProjectVersion();

// Reads `text` whole as a base-10 whole number from lo to hi: an optional
// sign and digits, nothing before or after.  False otherwise.
bool ReadWholeNumber(const char* text, long long lo, long long hi,
                     long long& value);

// Reads `text` whole as a finite decimal number from lo to hi.
bool ReadRealNumber(const char* text, double lo, double hi, double& value);

// "<option> takes <what>, not '<text>'": the refusal of a bad value.
std::string BadValue(const char* option, const char* what, const char* text);

}  // namespace cli
