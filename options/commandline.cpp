/*
 * Implements the command layer, in which one table of options drives parsing, the help text and
 * the Markdown manual page. ReadCommandLine registers the table with AnyOption, lets it parse, and
 * then checks argument count, values and dependencies before it hands out a CommandLine. Values
 * are kept as text and converted when asked for, so the numeric getters rely on the checks made
 * during reading. The options of CommonOptions are appended to those of each command, and this
 * file looks up "help", "version" and "quiet" by name.
 */
#include "options/commandline.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "options/anyoption.h"
#include "options/report.h"

#ifndef SLICEGRAFT_VERSION
// Lets the file compile when the build defines no version; --version then prints "unknown".
#define SLICEGRAFT_VERSION "unknown"
#endif
#ifndef NIFTI_LIB_VERSION
#define NIFTI_LIB_VERSION "unknown"
#endif

namespace cli {

// The long name wins when an option has both, so a message about -q speaks of --quiet.
std::string Option::Shown() const {
  return name ? std::string("--") + name : std::string("-") + letter;
}

// Flags and values are stored under this key. An option with both spellings is found only by its
// long name: Flag("quiet") works, Flag("q") does not.
std::string Option::Key() const {
  return name ? std::string(name) : std::string(1, letter);
}

// The builders stack: Real starts from Whole, Whole from Text, and Text from this one, each
// overriding the value kind. Nothing is set here for the kind, so a flag depends on Option's own
// default being kFlag.
Option Flag(const char* name, char letter, const char* help) {
  Option o;
  o.name = name;
  o.letter = letter;
  o.help = help;
  return o;
}

Option Text(const char* name, char letter, const char* valueName,
            const char* help) {
  Option o = Flag(name, letter, help);
  o.value = Value::kText;
  o.valueName = valueName;
  return o;
}

// The bounds are held as double, which is exact for whole numbers up to 2^53; a larger bound could
// be rounded before ValueProblem casts it back.
Option Whole(const char* name, char letter, const char* valueName, double lo,
             double hi, const char* help) {
  Option o = Text(name, letter, valueName, help);
  o.value = Value::kWhole;
  o.lo = lo;
  o.hi = hi;
  return o;
}

Option Real(const char* name, char letter, const char* valueName, double lo,
            double hi, const char* help) {
  Option o = Whole(name, letter, valueName, lo, hi, help);
  o.value = Value::kReal;
  return o;
}

const OptionGroup& CommonOptions() {
  static const OptionGroup common = {
      "General",
      {Flag("quiet", 'q',
            "no progress lines and no notes; errors, warnings and the closing "
            "summary stay"),
       Flag("help", 'h', "print this text and exit"),
       Flag("version", 0,
            "print the versions of the program, DCMTK and NIfTI")}};
  return common;
}

namespace {

// Every option of the command, its own first.
std::vector<const Option*> AllOptions(const Command& command) {
  // The pointers lead into the command's own groups, so the command must outlive the list and keep
  // its groups unchanged.
  std::vector<const Option*> all;
  for (const OptionGroup& g : command.groups)
    for (const Option& o : g.options) all.push_back(&o);
  for (const Option& o : CommonOptions().options) all.push_back(&o);
  return all;
}

// A null name or a zero letter means that spelling does not exist and must not be registered.
void Register(AnyOption& opt, const Option& o) {
  if (o.value == Value::kFlag) {
    if (o.name && o.letter)
      opt.setFlag(o.name, o.letter);
    else if (o.name)
      opt.setFlag(o.name);
    else
      opt.setFlag(o.letter);
  } else {
    if (o.name && o.letter)
      opt.setOption(o.name, o.letter);
    else if (o.name)
      opt.setOption(o.name);
    else
      opt.setOption(o.letter);
  }
}

// Both spellings share one value slot in AnyOption, so asking by the long name also finds a value
// given by letter.
const char* ValueOf(AnyOption& opt, const Option& o) {
  return o.name ? opt.getValue(o.name) : opt.getValue(o.letter);
}

bool FlagOf(AnyOption& opt, const Option& o) {
  return o.name ? opt.getFlag(o.name) : opt.getFlag(o.letter);
}

std::string Number(double v) {
  char text[64];
  // Fifteen digits keep a bound such as 2147483647 in plain form; the default six would print
  // 2.14748e+09.
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

// The problem of one option's value, or "".
std::string ValueProblem(const Option& o, const char* text) {
  // A maxLength of 0 means no limit. An empty text passes, so a command that cannot use one has to
  // refuse it itself.
  if (o.value == Value::kText) {
    if (o.maxLength > 0 && std::strlen(text) > o.maxLength)
      return "The value of " + o.Shown() + " is longer than " +
             std::to_string(o.maxLength) + " characters";
    return "";
  }
  long long whole = 0;
  double real = 0;
  // The number read is dropped; only whether the text is usable matters here.
  const bool good = o.value == Value::kWhole
                        ? ReadWholeNumber(text, static_cast<long long>(o.lo),
                                          static_cast<long long>(o.hi), whole)
                        : ReadRealNumber(text, o.lo, o.hi, real);
  if (good) return "";
  // An option's own wording replaces the one built from its bounds. Without it, -i5x is answered
  // with "-i takes a whole number from 0 to 2147483647, not '5x'".
  const std::string what =
      o.what ? o.what
             : std::string(o.value == Value::kWhole ? "a whole number"
                                                    : "a number") +
                   " from " + Number(o.lo) + " to " + Number(o.hi);
  return BadValue(o.Shown(), what.c_str(), text);
}

std::string ArgCountProblem(const Command& command, int given,
                            const char* extra) {
  if (given < command.minArgs)
    return given == 0
               ? std::string("no argument given")
               : "too few arguments: " + std::to_string(given) + " given, " +
                     std::to_string(command.minArgs) + " needed";
  // The surplus argument quoted is the first one beyond the limit, which often shows a name with
  // an unquoted blank.
  if (given > command.maxArgs)
    return "too many arguments: '" + std::string(extra ? extra : "") +
           "' is one more than the " + std::to_string(command.maxArgs) +
           " the command takes";
  return "";
}

// The left column of an option in the help: "-o, --out <dir>".
std::string Spelled(const Option& o) {
  std::string s;
  if (o.letter) s += std::string("-") + o.letter;
  if (o.letter && o.name) s += ", ";
  if (o.name) s += std::string("--") + o.name;
  if (o.value != Value::kFlag) s += std::string(" ") + o.valueName;
  return s;
}

// `text` wrapped at `width` columns, every line after the first indented
// by `indent` blanks.
std::string Wrapped(const std::string& text, size_t indent, size_t first,
                    size_t width) {
  // Reading word by word turns any run of blanks or line breaks into one blank.
  std::istringstream words(text);
  std::string out, word;
  size_t column = first;
  bool lineEmpty = true;
  while (words >> word) {
    // The 1 stands for the blank before the word. At width 79 and column 70, a word of 8 letters
    // ends at 79 and stays, while one of 9 moves to the next line. A word too long for any line is
    // not broken, since an empty line always accepts it.
    if (!lineEmpty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  return out;
}

constexpr size_t kHelpColumn = 22;
constexpr size_t kHelpWidth = 79;

// One entry of the help: the name column and the wrapped text beside it,
// or below it when the name does not leave room.
std::string HelpEntry(const std::string& left, const std::string& text) {
  std::string entry = "  " + left;
  // At least one blank must separate the columns. With two blanks in front, a name of up to 19
  // characters shares its line with the text; one of 20 puts the text on the next line.
  if (entry.size() + 1 > kHelpColumn) {
    entry += "\n" + std::string(kHelpColumn, ' ');
  } else {
    entry += std::string(kHelpColumn - entry.size(), ' ');
  }
  return entry + Wrapped(text, kHelpColumn, kHelpColumn, kHelpWidth) + "\n";
}

// Whether a word of a help text is set as code on the manual page: an
// option (-s, -4dfp, --seg), a placeholder (<root>), a file name or extension
// (.nii, .hdr/.img, x.nii.gz, <root>_em) or a header field (scl_slope).
bool IsCodeWord(const std::string& w) {
  // Indexes past the end count as no match, and the cast is needed because the character functions
  // are undefined for negative values.
  const auto at = [&](size_t i, int (*is)(int)) {
    return i < w.size() && is(static_cast<unsigned char>(w[i]));
  };
  const bool letters = std::any_of(w.begin(), w.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c));
  });
  // Requiring a letter keeps a number such as -5 and a lone dash as plain text. It also means the
  // word has a second character by the time w[1] is read.
  if (w[0] == '-')
    return letters &&
           (at(1, std::isalnum) || (w[1] == '-' && at(2, std::isalpha)));
  if (w[0] == '<') return w.find('>') != std::string::npos;
  if (w[0] == '.') return at(1, std::isalnum);
  // A name with an extension or an underscore: letters, digits and '_'
  // with ".ext" parts (a number such as 7.5 is none).
  bool dotted = false, underscore = false;
  // A dot must be followed by a letter or digit, so "2.25.*" fails at its second dot. "7.5" gets
  // through the loop but has no letter and is rejected at the end.
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '.') {
      if (!at(i + 1, std::isalnum)) return false;
      dotted = true;
    } else if (w[i] == '_') {
      // An underscore at the very start does not count as part of a name.
      underscore = i > 0;
    } else if (!at(i, std::isalnum) && !std::strchr("/<>", w[i])) {
      return false;
    }
  }
  return letters && (dotted || underscore);
}

// A help text as a cell of a Markdown table: options, placeholders and
// file names set as code, '|' escaped.
std::string MarkdownCell(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) {
    // Punctuation around the word stays outside the code.
    size_t first = 0, last = word.size();
    while (first < last && word[first] == '(') ++first;
    while (last > first && std::strchr(",;:)", word[last - 1])) --last;
    // A full stop is split off only when something is left before it. For "(subj.nii.gz," the
    // bracket and comma come off, which gives "(`subj.nii.gz`,".
    if (last > first + 1 && word[last - 1] == '.') --last;
    const std::string core = word.substr(first, last - first);
    if (!core.empty() && IsCodeWord(core))
      word = word.substr(0, first) + "`" + core + "`" + word.substr(last);
    if (!out.empty()) out += ' ';
    // An unescaped bar would end the table cell, even inside code.
    for (char c : word)
      out += c == '|' ? std::string("\\|") : std::string(1, c);
  }
  return out;
}

// The left cell of an option: "`-o <dir>`", "`-r`, `--rescale`".
std::string MarkdownNames(const Option& o) {
  // The placeholder is shown once, after the long name if there is one: "`-o`, `--out <dir>`".
  const std::string value =
      o.value != Value::kFlag ? std::string(" ") + o.valueName : "";
  std::string names;
  if (o.letter)
    names += std::string("`-") + o.letter + (o.name ? "" : value) + "`";
  if (o.name) {
    if (!names.empty()) names += ", ";
    names += std::string("`--") + o.name + value + "`";
  }
  return names;
}

void PrintShortUsage(const Command& command) {
  std::fprintf(stderr, "Usage: %s\nRun '%s --help' for every option.\n",
               command.synopsis, command.program);
}

}  // namespace

// Null means the option was not given, while "" means it was given an empty value. The pointer is
// good only as long as this object lives unchanged.
const char* CommandLine::Text(const std::string& key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second.c_str();
}

// The conversion has no checks of its own, so the key must belong to an option declared with
// Whole, whose text was checked during reading.
long long CommandLine::Whole(const std::string& key,
                             long long otherwise) const {
  const char* text = Text(key);
  return text ? std::strtoll(text, nullptr, 10) : otherwise;
}

double CommandLine::Real(const std::string& key, double otherwise) const {
  const char* text = Text(key);
  double v = otherwise;
  // The infinite bounds switch the range check off, since the option's own range was applied
  // during reading. A text that does not parse leaves the fallback in v.
  if (text) ReadRealNumber(text, -HUGE_VAL, HUGE_VAL, v);
  return v;
}

// This only prints; the caller still has to set the status and return.
void RefuseCommandLine(const Command& command, const std::string& problem) {
  Error(problem);
  PrintShortUsage(command);
}

const char* ProjectVersion() { return SLICEGRAFT_VERSION; }

void PrintVersion(const char* program) {
  std::printf("%s %s\nDCMTK %s\nNIfTI %s\n", program, SLICEGRAFT_VERSION,
              OFFIS_DCMTK_VERSION_STRING, NIFTI_LIB_VERSION);
}

std::string HelpText(const Command& command) {
  std::string text = Wrapped(command.about, 0, 0, kHelpWidth) + "\n\n";
  text += std::string("Usage: ") + command.synopsis + "\n\n";
  for (const auto& argument : command.arguments)
    text += HelpEntry(argument.first, argument.second);
  std::vector<const OptionGroup*> groups;
  for (const OptionGroup& g : command.groups) groups.push_back(&g);
  groups.push_back(&CommonOptions());
  for (const OptionGroup* g : groups) {
    text += std::string("\n") + g->title + ":\n";
    for (const Option& o : g->options) text += HelpEntry(Spelled(o), o.help);
  }
  return text;
}

void PrintHelp(const Command& command) {
  std::fputs(HelpText(command).c_str(), stdout);
}

std::string OptionsMarkdown(const Command& command) {
  std::string text = "| argument | what it is |\n|---|---|\n";
  for (const auto& argument : command.arguments)
    text += std::string("| `") + argument.first + "` | " +
            MarkdownCell(argument.second) + " |\n";
  std::vector<const OptionGroup*> groups;
  for (const OptionGroup& g : command.groups) groups.push_back(&g);
  groups.push_back(&CommonOptions());
  for (const OptionGroup* g : groups) {
    text += std::string("\n### ") + g->title +
            "\n\n| option | what it does |\n|---|---|\n";
    for (const Option& o : g->options)
      text += "| " + MarkdownNames(o) + " | " + MarkdownCell(o.help) + " |\n";
  }
  return text;
}

bool ReadCommandLine(const Command& command, int argc, char** argv,
                     CommandLine& line, int& status) {
  // The steps run in a fixed order: help and version, parse problems, argument count, values, then
  // dependencies. The first failure ends the reading, so one problem is reported per run.
  const std::vector<const Option*> all = AllOptions(command);
  AnyOption opt(static_cast<int>(all.size()));
  // AnyOption borrows the usage lines, long names and argument vector, so command and argv must
  // stay alive while opt is in use.
  for (const char* usageLine : command.usage) opt.addUsage(usageLine);
  for (const Option* o : all) Register(opt, *o);
  opt.processCommandArgs(argc, argv);

  status = kExitOk;
  // Help and version are answered whatever else the line holds.
  if (opt.getFlag("help")) {
    PrintHelp(command);
    return false;
  }
  if (opt.getFlag("version")) {
    PrintVersion(command.program);
    return false;
  }
  // The banner comes after help and version, so their output holds nothing else.
  if (!command.banner.empty()) std::printf("%s\n", command.banner.c_str());

  status = kExitUsage;
  if (opt.getProblemCount() > 0) {
    RefuseCommandLine(command, opt.getProblem(0));
    return false;
  }
  const int given = opt.getArgc();
  // A command with usage lines of its own shows them here; one without, such as gfc, gets a
  // message from ArgCountProblem instead.
  if (given < command.minArgs && !command.usage.empty()) {
    opt.printUsage();
    return false;
  }
  const std::string countProblem = ArgCountProblem(
      command, given,
      given > command.maxArgs ? opt.getArgv(command.maxArgs) : nullptr);
  if (!countProblem.empty()) {
    RefuseCommandLine(command, countProblem);
    return false;
  }

  // Results are gathered in a local object, so a refused command line leaves the caller's line as
  // it was.
  CommandLine read;
  for (int i = 0; i < given; ++i) read.arguments_.push_back(opt.getArgv(i));
  for (const Option* o : all) {
    if (o->value == Value::kFlag) {
      if (FlagOf(opt, *o)) read.flags_.insert(o->Key());
      continue;
    }
    const char* value = ValueOf(opt, *o);
    // An option not given gets no entry, which is what makes Text return null for it.
    if (!value) continue;
    const std::string problem = ValueProblem(*o, value);
    if (!problem.empty()) {
      RefuseCommandLine(command, problem);
      return false;
    }
    read.values_[o->Key()] = value;
  }
  // This waits until all values are stored, because an option may stand in the table before the
  // one it needs. Only direct needs are tested, but chains hold link by link: --calling-aet
  // without --send is refused, and so is --send without --dicom.
  for (const Option* o : all)
    if (o->needs && read.Given(o->Key()) && !read.Given(o->needs)) {
      // The needed option is looked up so that the message can show it with its dashes.
      const Option* needed = nullptr;
      for (const Option* n : all)
        if (n->Key() == o->needs) needed = n;
      RefuseCommandLine(command,
                        o->Shown() + " needs " +
                            (needed ? needed->Shown() : std::string(o->needs)));
      return false;
    }
  SetQuiet(read.Flag("quiet"));
  line = std::move(read);
  status = kExitOk;
  return true;
}

bool ReadWholeNumber(const char* text, long long lo, long long hi,
                     long long& value) {
  if (text == nullptr) return false;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  // strtoll would skip leading blanks and stop quietly at trailing text, reading "5x" as 5, so
  // everything after the sign must be a digit.
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a valid number. The test is needed because overflow returns the largest or smallest long long,
  // which could lie within the bounds.
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || v < lo || v > hi) return false;
  value = v;
  return true;
}

bool ReadRealNumber(const char* text, double lo, double hi, double& value) {
  if (text == nullptr) return false;
  // Plain decimal numbers only, read the same in every locale: no blanks,
  // "inf", "nan" or hexadecimal numbers, which strtod would also take.
  const char* first = text[0] == '+' ? text + 1 : text;
  // std::from_chars accepts no leading plus sign, which is why first steps over it; a plus with
  // nothing after it is refused here.
  const char* last = first + std::strlen(first);
  if (first == last || *first == '+') return false;
  double v = 0;
  const auto result =
      std::from_chars(first, last, v, std::chars_format::general);
  // Comparing ptr with last refuses trailing text, as in "0.02x". The finite test matters because
  // from_chars accepts "nan", and a NaN would pass both range comparisons.
  if (result.ec != std::errc() || result.ptr != last || !std::isfinite(v) ||
      v < lo || v > hi)
    return false;
  value = v;
  return true;
}

std::string BadValue(const std::string& option, const char* what,
                     const char* text) {
  return option + " takes " + what + ", not '" + (text ? text : "") + "'";
}

}  // namespace cli
