#include "gfc/settings.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "options/commandline.h"
#include "ovrel/ovrelImProc.h"

namespace {

const char* const kHelp[] = {
    "gfc: gain field correction and tissue labels of a T1-weighted brain "
    "volume",
    "",
    "Usage: gfc [options] <volume>",
    "",
    "  <volume>     4dfp (subj, subj.4dfp.img or subj.4dfp.ifh), or with -a "
    "ANALYZE 7.5",
    "               (subj.hdr or subj.img); the outputs go beside it, in its "
    "format:",
    "               <root>_gfc (corrected), <root>_seg (labels 1 background, "
    "2 CSF, 3 GM,",
    "               4 WM), <root>_bias (gain field), <root>_seg_iter.hdr/.img "
    "(labels per",
    "               iteration)",
    "",
    "Options:",
    "  -a           read and write ANALYZE 7.5 (.hdr/.img) instead of 4dfp",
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
    "  -h, --help   print this text and exit",
    "  --version    print the versions of gfc, DCMTK and NIfTI and exit",
};

const cli::Command kCommand = {
    "gfc", "gfc [options] <volume>", PrintGfcHelp, 1, 1, nullptr};

// What the values of -i, -d and -o take: InitOptions reads them with
// strtol and strtod, which stop at the first character they cannot use.
struct ValueRule {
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

const ValueRule* RuleOf(char letter) {
  for (const ValueRule& r : kValues)
    if (r.letter == letter) return &r;
  return nullptr;
}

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

void SilenceProgress() {
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    // Without /dev/null the progress still shows; nothing is lost.
  }
}

bool ReadGfcArgs(int argc, char** argv, GfcSettings& settings, int& status) {
  status = cli::kExitUsage;
  // The words that InitOptions reads: each checked flag word, each value
  // joined to its letter, -u and its label volume.
  std::vector<std::string> checked;
  std::vector<std::string> images;
  bool help = false, version = false, quiet = false, analyze = false;
  bool useSeg = false, outputEM = false;
  std::string problem;
  for (int i = 1; i < argc && problem.empty(); ++i) {
    const std::string word = argv[i];
    if (word.compare(0, 2, "--") == 0) {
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
    bool segNext = false;
    for (size_t k = 1; k < word.size() && problem.empty(); ++k) {
      const char c = word[k];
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
        if (!ValueFits(*rule, value.c_str()))
          problem = cli::BadValue((std::string("-") + c).c_str(), rule->what,
                                  value.c_str());
        else
          checked.push_back(std::string("-") + c + value);
        break;
      }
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
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        problem = "-u needs a value (the label volume)";
      } else if (std::strlen(argv[i + 1]) >= sizeof GFC::m_SegVol) {
        problem = "The label volume name of -u is longer than " +
                  std::to_string(sizeof GFC::m_SegVol - 1) + " characters";
      } else {
        checked.push_back("-u");
        checked.push_back(argv[++i]);
      }
    }
  }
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
  if (problem.empty())
    problem =
        cli::ArgCountProblem(kCommand, static_cast<int>(images.size()),
                             images.size() > 1 ? images[1].c_str() : nullptr);
  if (!problem.empty()) {
    cli::RefuseCommandLine(kCommand, problem);
    return false;
  }
  std::vector<char*> words;
  words.push_back(argv[0]);
  for (std::string& w : checked) words.push_back(&w[0]);
  words.push_back(nullptr);
  GFC gfc;
  gfc.InitOptions(static_cast<int>(words.size()) - 1, words.data());
  settings.image = images[0];
  settings.analyze = analyze;
  settings.quiet = quiet;
  status = cli::kExitOk;
  return true;
}
