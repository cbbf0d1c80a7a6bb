/*
 * Scans argv once into local flags, a list of volume names, a map of long option values and a list
 * of checked words. The later checks run only while no problem is noted, so one message is
 * reported. The checked words then go to GFC::InitOptions in the form of an argument vector, and
 * settings is filled after that, so a refused line leaves both untouched. SilenceProgress stands
 * apart and acts on the stdout of the whole process.
 */
#include "gfc/settings.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "dicom/dcmsend.h"
#include "options/commandline.h"
#include "ovrel/ovrelImProc.h"

namespace {

// Each array element is one printed line. Adjacent literals without a comma between them join, so
// a dropped comma would merge two lines of the help.
const char* const kHelp[] = {
    "gfc: gain field correction and tissue labels of a T1-weighted brain "
    "volume",
    "",
    "Usage: gfc [options] <volume>",
    "",
    "  <volume>     NIfTI (subj.nii.gz, subj.nii, a NIfTI pair), 4dfp (subj, "
    "subj.4dfp.img",
    "               or subj.4dfp.ifh) or ANALYZE 7.5 (subj.hdr or subj.img); "
    "the outputs go",
    "               beside it, in its format and geometry:",
    "               <root>_gfc (corrected), <root>_seg (labels 1 background, "
    "2 CSF, 3 GM,",
    "               4 WM), <root>_bias (gain field), <root>_seg_iter.hdr/.img "
    "(labels per",
    "               iteration)",
    "",
    "Options:",
    "  -a           names that are not NIfTI: ANALYZE 7.5 (.hdr/.img) only, "
    "no 4dfp attempt",
    "  -t           the volume is skull-stripped (background exactly 0)",
    "  -s           write only the corrected volume",
    "  -f           write the outputs even when the class model check fails",
    "  -u <labels>  polynomial correction with a label volume (2 CSF, 3 GM, "
    "4 WM; same",
    "               format and size) instead of the expectation-maximisation "
    "one (3 iterations)",
    "  -e           with -u: also write the expectation-maximisation "
    "correction, <root>_em",
    "  -q, --quiet  no progress lines (peaks, class statistics, files "
    "written)",
    "  --dicom <DICOM_dir>",
    "               also write the labels as a DICOM Segmentation",
    "               (<root>_seg.dcm/000_<UID>.dcm) and the gain field as a "
    "Parametric",
    "               Map (<root>_bias.dcm/000_<UID>.dcm) on that reference "
    "series of one",
    "               frame; the volume's grid must coincide with it, as for",
    "               slicegraft --seg-gfc and --pmap (checked before the "
    "correction)",
    "  --dicom-series <SerInstUID>",
    "               with --dicom: the series to use (default: that of the "
    "folder's first",
    "               DICOM file)",
    "  --send <AET@host:port>",
    "               with --dicom: store both objects on that DICOM node "
    "(C-STORE)",
    "  --calling-aet <AET>",
    "               with --send: our AE title (default GFC)",
    "  --send-timeout <s>",
    "               with --send: seconds allowed to connect, to negotiate "
    "and for each",
    "               answer (default 30)",
    "  -h, --help   print this text and exit",
    "  --version    print the versions of gfc, DCMTK and NIfTI and exit",
};

// Serves both the count of volumes and the refusal of a bad line, so both go by the same usage
// text.
const cli::Command kCommand = {
    "gfc", "gfc [options] <volume>", PrintGfcHelp, 1, 1, nullptr};

// What the values of -i, -d and -o take: InitOptions reads them with
// strtol and strtod, which stop at the first character they cannot use.
struct ValueRule {
  // whole chooses the reader in ValueFits. The bounds are doubles for both kinds; 2147483647 is
  // exact in a double, so the cast back to long long loses nothing. what is the wording of the
  // refusal and has to agree with lo and hi.
  char letter;
  bool whole;
  double lo, hi;
  const char* what;
};
const ValueRule kValues[] = {
    {'i', true, 0, 2147483647, "a whole number from 0 to 2147483647"},
    {'d', false, 0, 1, "a number from 0 to 1"},
    {'o', false, 0, 1, "a number from 0 to 1"},
};

// A null result means that the letter carries no value, and the scan then treats it as a plain
// flag.
const ValueRule* RuleOf(char letter) {
  for (const ValueRule& r : kValues)
    if (r.letter == letter) return &r;
  return nullptr;
}

// The long options that take a value ("--dicom ref" or "--dicom=ref").
const char* const kLongValues[] = {"dicom", "dicom-series", "send",
                                   "calling-aet", "send-timeout"};

// Takes the name without dashes or "=value" and compares it whole, so an abbreviation such as
// "dic" is not accepted for "dicom".
bool TakesValue(const std::string& name) {
  for (const char* n : kLongValues)
    if (name == n) return true;
  return false;
}

// The problem of the DICOM and sending values, or "": --dicom a folder
// name, --dicom-series a UID of at most 64 characters, --send
// AET@host:port, --calling-aet an AE title, --send-timeout whole seconds
// from 1 to 86400; each only beside the option it serves, and --dicom
// not with -s, which leaves out the labels and the gain field.
std::string DicomValueProblem(const std::map<std::string, std::string>& v,
                              bool suppress) {
  // at() throws for a missing key, so each use of value() stands behind a given() of the same
  // name.
  auto given = [&](const char* name) { return v.count(name) > 0; };
  auto value = [&](const char* name) { return v.at(name); };
  // "--dicom=" gives an empty value, which in the settings would read as no --dicom at all.
  if (given("dicom") && value("dicom").empty())
    return "--dicom needs a value (the reference DICOM folder)";
  if (given("dicom-series") && value("dicom-series").size() > 64)
    return "--dicom-series takes a Series Instance UID of at most 64 "
           "characters";
  // The parsed node is dropped: the call only tests the text, and the text itself is what goes
  // into the settings.
  dcmlib::DicomNode node;
  std::string why;
  if (given("send") && !dcmlib::ParseDicomNode(value("send"), node, why))
    return "--send " + value("send") + ": " + why;
  if (given("calling-aet") && !dcmlib::CheckAETitle(value("calling-aet"), why))
    return "--calling-aet " + value("calling-aet") + ": " + why;
  // Only the verdict is used here. The range also keeps the later std::stoi within an int.
  long long seconds = 0;
  if (given("send-timeout") &&
      !cli::ReadWholeNumber(value("send-timeout").c_str(), 1, 86400, seconds))
    return cli::BadValue("--send-timeout",
                         "a whole number of seconds from 1 to 86400",
                         value("send-timeout").c_str());
  // The values themselves are checked before their companions: "--send-timeout 5" alone passes the
  // range check and is then refused because --send is absent.
  for (const char* name : {"dicom-series", "send"})
    if (given(name) && !given("dicom"))
      return std::string("--") + name + " needs --dicom";
  for (const char* name : {"calling-aet", "send-timeout"})
    if (given(name) && !given("send"))
      return std::string("--") + name + " needs --send";
  if (given("dicom") && suppress)
    return "--dicom writes the labels and the gain field, which -s leaves "
           "out: give one of the two";
  return "";
}

// The parsed number is discarded, since InitOptions reads the text again; only whether the whole
// text fits the rule matters.
bool ValueFits(const ValueRule& rule, const char* text) {
  long long whole;
  double real;
  return rule.whole
             ? cli::ReadWholeNumber(text, static_cast<long long>(rule.lo),
                                    static_cast<long long>(rule.hi), whole)
             : cli::ReadRealNumber(text, rule.lo, rule.hi, real);
}

}  // namespace

void PrintGfcHelp() {
  for (const char* line : kHelp) std::printf("%s\n", line);
}

// Replaces the stream behind stdout for the rest of the process, so text that belongs to the user
// on standard output, such as the help, has to be printed before this call.
void SilenceProgress() {
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    // Without /dev/null the progress still shows; nothing is lost.
  }
}

bool ReadGfcArgs(int argc, char** argv, GfcSettings& settings, int& status) {
  // Every return of false that does not set the status itself is a refusal, so the usage status is
  // the starting value.
  status = cli::kExitUsage;
  // The words that InitOptions reads: each checked flag word, each value
  // joined to its letter, -u and its label volume.
  std::vector<std::string> checked;
  std::vector<std::string> images;
  bool help = false, version = false, quiet = false, analyze = false;
  bool useSeg = false, outputEM = false, suppress = false;
  // A repeated option overwrites its earlier value: the last one on the line counts.
  std::map<std::string, std::string> longValues;
  std::string problem;
  // The scan ends at the first problem. So "-h --bogus" prints the help, while "--bogus -h" is
  // refused before -h is seen.
  for (int i = 1; i < argc && problem.empty(); ++i) {
    const std::string word = argv[i];
    // A bare "--" has an empty name and is refused as unknown; it does not mark the end of the
    // options.
    if (word.compare(0, 2, "--") == 0) {
      const size_t eq = word.find('=');
      const std::string name =
          word.substr(2, eq == std::string::npos ? eq : eq - 2);
      if (TakesValue(name)) {
        // The split is at the first '=', so "--dicom=a=b" gives the value "a=b". Without '=' the
        // next word is taken whatever it begins with.
        if (eq != std::string::npos)
          longValues[name] = word.substr(eq + 1);
        else if (i + 1 < argc)
          longValues[name] = argv[++i];
        else
          problem = "--" + name + " needs a value";
        continue;
      }
      // The whole word is compared, so "--help=x" is refused, with the message naming only
      // "--help".
      if (word == "--help")
        help = true;
      else if (word == "--version")
        version = true;
      else if (word == "--quiet")
        quiet = true;
      else
        problem = "unknown option " + word.substr(0, word.find('='));
      continue;
    }
    if (word.empty() || word[0] != '-') {
      images.push_back(word);
      continue;
    }
    if (word.size() == 1) problem = "unknown option -";
    // The label volume is fetched after all letters of the word are read, which is what lets "-ue
    // labels.img" set -e as well.
    bool segNext = false;
    for (size_t k = 1; k < word.size() && problem.empty(); ++k) {
      const char c = word[k];
      // A value letter ends its word: "-ti5" is -t, then -i with the value 5.
      if (const ValueRule* rule = RuleOf(c)) {
        // The value is the rest of the word, or else the next word.
        std::string value = word.substr(k + 1);
        if (value.empty()) {
          if (i + 1 >= argc) {
            problem = std::string("-") + c + " needs a value";
            break;
          }
          value = argv[++i];
        }
        // The value is joined to its letter even when it was typed as a separate word, so "-i 5"
        // reaches InitOptions as "-i5".
        if (!ValueFits(*rule, value.c_str()))
          problem = cli::BadValue((std::string("-") + c).c_str(), rule->what,
                                  value.c_str());
        else
          checked.push_back(std::string("-") + c + value);
        break;
      }
      // -h, -q and -a are handled here and are not passed to InitOptions. -e and -s are both
      // passed on and remembered, because later checks depend on them.
      switch (c) {
        case 'h':
          help = true;
          break;
        case 'q':
          quiet = true;
          break;
        case 'a':
          analyze = true;
          break;
        case 'e':
          outputEM = true;
          checked.push_back("-e");
          break;
        case 's':
          suppress = true;
          checked.push_back("-s");
          break;
        case 't':
        case 'f':
          checked.push_back(std::string("-") + c);
          break;
        case 'u':
          useSeg = true;
          segNext = true;
          break;
        default:
          problem = std::string("unknown option -") + c;
      }
    }
    if (problem.empty() && segNext) {
      // m_SegVol is a fixed array that also has to hold the terminator, so the longest accepted
      // name is one character less than its size.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        problem = "-u needs a value (the label volume)";
      } else if (std::strlen(argv[i + 1]) >= sizeof GFC::m_SegVol) {
        problem = "The label volume name of -u is longer than " +
                  std::to_string(sizeof GFC::m_SegVol - 1) + " characters";
      } else {
        // The name follows -u directly, after any other flags of the same word: "-ue labels.img"
        // becomes "-e", "-u", "labels.img".
        checked.push_back("-u");
        checked.push_back(argv[++i]);
      }
    }
  }
  // Help and version come before the problem test, so either of them, once seen, wins over a later
  // mistake on the line.
  if (help) {
    PrintGfcHelp();
    status = cli::kExitOk;
    return false;
  }
  if (version) {
    cli::PrintVersion("gfc");
    status = cli::kExitOk;
    return false;
  }
  if (problem.empty() && outputEM && !useSeg)
    problem =
        "-e works only with -u (the expectation-maximisation "
        "correction is the default)";
  if (problem.empty()) problem = DicomValueProblem(longValues, suppress);
  // With two or more volumes the second one is handed over for the message, as the first surplus
  // word.
  if (problem.empty())
    problem =
        cli::ArgCountProblem(kCommand, static_cast<int>(images.size()),
                             images.size() > 1 ? images[1].c_str() : nullptr);
  if (!problem.empty()) {
    cli::RefuseCommandLine(kCommand, problem);
    return false;
  }
  // The pointers lead into the strings of checked, so checked must not change from here on. The
  // closing null is not counted: with "-t" the vector holds three entries and the count passed is
  // 2.
  std::vector<char*> words;
  words.push_back(argv[0]);
  for (std::string& w : checked) words.push_back(&w[0]);
  words.push_back(nullptr);
  // A temporary object is enough, because the options land in class-level settings that outlive
  // it.
  GFC gfc;
  gfc.InitOptions(static_cast<int>(words.size()) - 1, words.data());
  settings.image = images[0];
  settings.analyze = analyze;
  settings.quiet = quiet;
  // An absent option leaves the default of GfcSettings in place, such as "GFC" for the calling
  // title.
  auto take = [&](const char* name, std::string& to) {
    const auto it = longValues.find(name);
    if (it != longValues.end()) to = it->second;
  };
  take("dicom", settings.dicom);
  take("dicom-series", settings.dicomSeries);
  take("send", settings.sendTo);
  take("calling-aet", settings.callingAET);
  std::string timeout;
  take("send-timeout", timeout);
  // DicomValueProblem has already held this text to 1 to 86400.
  if (!timeout.empty()) settings.sendTimeout = std::stoi(timeout);
  status = cli::kExitOk;
  return true;
}
