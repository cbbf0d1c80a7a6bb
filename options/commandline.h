// The command layer that slicegraft, dcm2vol and gfc share.
//
// A command declares its options once, in a table of groups (name, letter,
// value type and range, help text); the table gives the parsing (on
// AnyOption), the --help text and the option list of the command's manual
// page.  Every command also takes -h/--help, -q/--quiet and --version.
//
//  - -h / --help prints the full help on standard output; --version the
//    versions of the program and the DCMTK and NIfTI libraries.  Either one
//    anywhere on the command line is answered, and the exit status is 0.
//  - An unknown option, an option without its value or with a value it
//    does not take (--quiet=yes), a value out of its type or range, an
//    option without the one it works with, or a wrong number of arguments
//    is refused before anything is read or written: one line
//    "Error: <problem>" on standard error, then the short usage (the
//    synopsis and a pointer to --help); exit status 2.
//  - -q / --quiet makes the report channel quiet (options/report.h).
//  - Every other failure is reported by the run and exits with status 1.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

class AnyOption;

namespace cli {

// Exit statuses of every command: done, failed, command line refused.
enum { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// What an option takes.
enum class Value { kFlag, kText, kWhole, kReal };

struct Option {
  const char* name = nullptr;  // long name, without "--"; null for none
  char letter = 0;             // one-letter name; 0 for none
  Value value = Value::kFlag;
  const char* valueName = "";   // placeholder in the help: "<dir>"
  const char* help = "";        // one paragraph, wrapped when printed
  double lo = 0, hi = 0;        // the range of kWhole and kReal
  const char* what = nullptr;   // what the value must be, for the refusal;
                                // null: "a whole number from lo to hi"
  size_t maxLength = 0;         // kText: most characters; 0: no limit
  const char* needs = nullptr;  // key of the option it works only with

  // How the option is named in messages: "--send", else "-o".
  std::string Shown() const;
  // The key its value is looked up by: the long name, else the letter.
  std::string Key() const;

  Option& Needs(const char* key) {
    needs = key;
    return *this;
  }
  Option& MaxLength(size_t most) {
    maxLength = most;
    return *this;
  }
  Option& What(const char* text) {
    what = text;
    return *this;
  }
};

Option Flag(const char* name, char letter, const char* help);
Option Text(const char* name, char letter, const char* valueName,
            const char* help);
Option Whole(const char* name, char letter, const char* valueName, double lo,
             double hi, const char* help);
Option Real(const char* name, char letter, const char* valueName, double lo,
            double hi, const char* help);

struct OptionGroup {
  const char* title;  // heading in the help and on the manual page
  std::vector<Option> options;
};

struct Command {
  const char* program;   // "dcm2vol"
  const char* synopsis;  // "dcm2vol [options] <DICOM_dir> <out_root>"
  const char* about;     // what the command does: the help's first lines
  // The positional arguments and what they are, for the help.
  std::vector<std::pair<const char*, const char*>> arguments;
  std::vector<OptionGroup> groups;  // the command's own options
  int minArgs = 0;                  // positional arguments needed
  int maxArgs = 0;                  // and taken at most
  // Printed on standard output once the command line is not answered by
  // --help or --version: the identification line of a run.
  std::string banner;
  // The usage text that the parser prints (on standard output) when fewer
  // than minArgs are given; empty for the usual refusal.
  std::vector<const char*> usage;
};

// The options every command takes, as one group.
const OptionGroup& CommonOptions();

// The options of a command line as read.
class CommandLine {
 public:
  bool Flag(const std::string& key) const { return flags_.count(key) > 0; }
  bool Given(const std::string& key) const {
    return Flag(key) || values_.count(key) > 0;
  }
  // The value as typed; null when the option was not given.
  const char* Text(const std::string& key) const;
  // The value of a kWhole or kReal option; `otherwise` when not given.
  long long Whole(const std::string& key, long long otherwise) const;
  double Real(const std::string& key, double otherwise) const;
  const std::vector<std::string>& Arguments() const { return arguments_; }

 private:
  friend bool ReadCommandLine(const Command&, int, char**, CommandLine&, int&);
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> arguments_;
};

// Reads the command line after the rules above.  True when the run goes
// on, with `line` filled and the report channel quiet as -q asks;
// otherwise `status` is the exit status and what it takes is printed.
bool ReadCommandLine(const Command& command, int argc, char** argv,
                     CommandLine& line, int& status);

// The full help, on standard output.
void PrintHelp(const Command& command);
// The full help as text.
std::string HelpText(const Command& command);
// The option list of the command's manual page (Markdown): every group,
// the common options last.
std::string OptionsMarkdown(const Command& command);

// "Error: <problem>" and the short usage on standard error.
void RefuseCommandLine(const Command& command, const std::string& problem);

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
std::string BadValue(const std::string& option, const char* what,
                     const char* text);

}  // namespace cli
