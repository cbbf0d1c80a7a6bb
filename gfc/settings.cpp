/*
 * Turns the command line of gfc into the caller's GfcSettings, the class-level settings of GFC and
 * the UID root of dcmlib. One static option table feeds both the parser and the help. ReadGfcArgs
 * first rewrites words that hold -u, lets the command layer parse them, applies the rules that tie
 * several options together, and then builds a second argument vector in the spelling
 * GFC::InitOptions reads. SilenceProgress belongs after that reading, because the help also goes
 * to standard output and would vanish with the progress.
 */
#include "gfc/settings.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "dicom/report.h"
#include "options/commandline.h"
#include "options/report.h"
#include "ovrel/ovrelImProc.h"

namespace {

cli::Command MakeCommand() {
  using cli::Flag;
  using cli::Real;
  using cli::Text;
  using cli::Whole;
  cli::Command c;
  c.program = "gfc";
  c.synopsis = "gfc [options] <volume>";
  c.about =
      "gfc: gain field correction and tissue labels of a T1-weighted brain "
      "volume";
  c.arguments = {
      {"<volume>",
       "NIfTI (subj.nii.gz, subj.nii, a NIfTI pair), 4dfp (subj, "
       "subj.4dfp.img or subj.4dfp.ifh) or ANALYZE 7.5 (subj.hdr or "
       "subj.img); the outputs go beside it, in its format and geometry: "
       "<root>_gfc (corrected), <root>_seg (labels 1 background, 2 CSF, 3 "
       "GM, 4 WM), <root>_bias (gain field), <root>_seg_iter.hdr/.img "
       "(labels per iteration)"}};
  // An option without a long name is looked up by its letter, as in line.Text("u"); one with a
  // long name is looked up by that name, and Needs takes the same keys. The length limit on -u is
  // one less than the size of m_SegVol, which leaves room for the terminating null.
  c.groups = {
      {"Correction",
       {Flag(nullptr, 'a',
             "names that are not NIfTI: ANALYZE 7.5 (.hdr/.img) only, no "
             "4dfp attempt"),
        Flag(nullptr, 't',
             "the volume is skull-stripped (background exactly 0)"),
        Flag(nullptr, 's', "write only the corrected volume"),
        Flag(nullptr, 'f',
             "write the outputs even when the class model check fails"),
        Text(nullptr, 'u', "<labels>",
             "polynomial correction with a label volume (2 CSF, 3 GM, 4 WM; "
             "same format and size) instead of the expectation-maximisation "
             "one (3 iterations)")
            .MaxLength(sizeof GFC::m_SegVol - 1),
        Flag(nullptr, 'e',
             "with -u: also write the expectation-maximisation correction, "
             "<root>_em")}},
      {"Kept from the correction's option grammar, with no effect",
       {Whole(nullptr, 'i', "<n>", 0, 2147483647,
              "an iteration limit, also written -i5; the "
              "expectation-maximisation correction runs 3 iterations "
              "whatever it says"),
        Real(nullptr, 'd', "<x>", 0, 1,
             "a largest discrepancy, also written -d0.02; nothing reads it"),
        Real(nullptr, 'o', "<x>", 0, 1,
             "a prior of other tissue, also written -o0.001; nothing reads "
             "it")}},
      {"DICOM objects",
       {Text("dicom", 0, "<DICOM_dir>",
             "also write the labels as a DICOM Segmentation "
             "(<root>_seg.dcm/000_<UID>.dcm) and the gain field as a "
             "Parametric Map (<root>_bias.dcm/000_<UID>.dcm) on that "
             "reference series of one frame; the volume's grid must coincide "
             "with it, as for slicegraft --seg-gfc and --pmap (checked "
             "before the correction)"),
        Text("dicom-series", 0, "<SerInstUID>",
             "with --dicom: the series to use (default: that of the "
             "folder's first DICOM file)")
            .MaxLength(64)
            .Needs("dicom"),
        Text("uid-root", 0, "<root>",
             "with --dicom: root of every new UID, your organisation's (at "
             "most 40 characters; default: UIDs derived from random UUIDs, "
             "2.25.*)")
            .MaxLength(64)
            .Needs("dicom"),
        Text("send", 0, "<[dicom://]AET@host:port>",
             "with --dicom: store both objects on that DICOM node (C-STORE)")
            .Needs("dicom"),
        Text("calling-aet", 0, "<AET>",
             "with --send: our AE title (default GFC)")
            .Needs("send"),
        Whole("send-timeout", 0, "<s>", 1, 86400,
              "with --send: seconds allowed to connect, to negotiate and for "
              "each answer (default 30)")
            .What("a whole number of seconds from 1 to 86400")
            .Needs("send")}}};
  // ReadGfcArgs takes the first argument without checking that it exists, and relies on these two
  // limits for that.
  c.minArgs = 1;
  c.maxArgs = 1;
  return c;
}

// The letters of -u, -i, -d and -o take values.
bool TakesValue(char letter) {
  // These letters must match the one-letter value options in MakeCommand. If one were missing
  // here, a u inside its value would be mistaken for the option -u.
  return letter == 'u' || letter == 'i' || letter == 'd' || letter == 'o';
}

// The correction's grammar lets -u stand anywhere in a word of flags and
// still take its label volume from the next word (-ue labels.img,
// -ui10 labels.img).  The parser takes the rest of a word as the value of
// its first value letter, so such a -u is moved into a word of its own
// after the word.
std::vector<std::string> SeparateLabelOption(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string w = words[i];
    // A word of two characters has nothing joined to its letter, and a long option may hold a u as
    // part of its name, so both stay as they are.
    if (w.size() < 3 || w[0] != '-' || w[1] == '-') continue;
    // Only a -u before any other value letter: after one it is a value.
    size_t u = std::string::npos;
    // The first value letter decides. In -eui10 it is the u at index 2; in -i5u it is the i, so
    // the u stays part of that value.
    for (size_t k = 1; k < w.size(); ++k) {
      if (!TakesValue(w[k])) continue;
      if (w[k] == 'u') u = k;
      break;
    }
    // A -u that ends its word, as in -eu, already takes the next word as its value.
    if (u == std::string::npos || u + 1 == w.size()) continue;
    // For "-ui10 labels.img" u is 1: the word becomes -i10, a new -u follows it, and labels.img
    // comes next as its value. Text after the u is thus read as further letters, so a label name
    // cannot be joined to -u.
    words[i] = w.substr(0, u) + w.substr(u + 1);
    words.insert(words.begin() + static_cast<long>(i) + 1, "-u");
    ++i;
  }
  return words;
}

}  // namespace

const cli::Command& GfcCommand() {
  static const cli::Command command = MakeCommand();
  return command;
}

void PrintGfcHelp() { cli::PrintHelp(GfcCommand()); }

void SilenceProgress() {
  // The correction prints its progress on standard output; the summary
  // keeps a stream of its own there.
  std::fflush(stdout);
  // The descriptor is copied before freopen, which closes the one stdout holds. If copying fails,
  // the function returns early and the progress stays visible.
  const int kept = dup(fileno(stdout));
  FILE* summary = kept >= 0 ? fdopen(kept, "w") : nullptr;
  if (summary == nullptr) return;
  // Line buffering sends each summary line out as it ends, even into a file or a pipe.
  std::setvbuf(summary, nullptr, _IOLBF, 0);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    // Without /dev/null the progress still shows; nothing is lost.
  }
  cli::SetSummaryStream(summary);
}

// Until every check has passed, settings is left untouched, so a caller that gets false has no
// half-filled result.
bool ReadGfcArgs(int argc, char** argv, GfcSettings& settings, int& status) {
  std::vector<std::string> separated = SeparateLabelOption(argc, argv);
  std::vector<char*> words;
  // These pointers lead into the strings of separated, which must not grow or change while they
  // are in use. The count passed below is the size of separated, not argc, since splitting may
  // have added words.
  for (std::string& w : separated) words.push_back(&w[0]);
  words.push_back(nullptr);
  const cli::Command& command = GfcCommand();
  cli::CommandLine line;
  if (!cli::ReadCommandLine(command, static_cast<int>(separated.size()),
                            words.data(), line, status))
    return false;
  dcmlib::SetReport(cli::Report);
  // Every refusal from here on returns this status; only the last lines replace it with kExitOk.
  status = cli::kExitUsage;
  std::string problem;
  const char* labels = line.Text("u");
  const char* dicom = line.Text("dicom");
  // The command layer limits only the length of a text value, so an empty one gets this far and is
  // refused here. The first rule broken is the one reported.
  if (labels && labels[0] == '\0')
    problem = "-u needs a value (the label volume)";
  else if (line.Flag("e") && !labels)
    problem =
        "-e works only with -u (the expectation-maximisation correction is "
        "the default)";
  else if (dicom && dicom[0] == '\0')
    problem = "--dicom needs a value (the reference DICOM folder)";
  else if (dicom && line.Flag("s"))
    problem =
        "--dicom writes the labels and the gain field, which -s leaves out: "
        "give one of the two";
  // The default title is set first so that it stands when --calling-aet is not given. The timeout
  // fits an int because the table limits it to 86400.
  dcmlib::SendStep send;
  send.callingAET = "GFC";
  if (problem.empty())
    dcmlib::MakeSendStep(line.Text("send"), line.Text("calling-aet"),
                         static_cast<int>(line.Whole("send-timeout", 30)),
                         false, send, problem);
  const char* root = line.Text("uid-root");
  // CheckUIDRoot puts its reason into problem, and the option and its value are then set in front
  // of it.
  if (problem.empty() && root && !dcmlib::CheckUIDRoot(root, problem))
    problem = std::string("--uid-root ") + root + ": " + problem;
  if (!problem.empty()) {
    cli::RefuseCommandLine(command, problem);
    return false;
  }
  dcmlib::SetUIDRoot(root ? root : "");

  // The words that GFC::InitOptions reads.
  std::vector<std::string> checked = {separated[0]};
  // -a and --quiet are not passed on; they reach the caller through settings.
  for (char flag : {'t', 's', 'f', 'e'})
    if (line.Flag(std::string(1, flag)))
      checked.push_back(std::string("-") + flag);
  // Values are joined to their letter whichever way they were typed, so both "-i 5" and -i5 arrive
  // as -i5.
  for (char value : {'i', 'd', 'o'})
    if (const char* v = line.Text(std::string(1, value)))
      checked.push_back(std::string("-") + value + v);
  if (labels) {
    checked.push_back("-u");
    checked.push_back(labels);
  }
  // The pointers are taken only now that checked is complete; a later push_back could move its
  // strings and leave them dangling.
  std::vector<char*> gfcWords;
  for (std::string& w : checked) gfcWords.push_back(&w[0]);
  gfcWords.push_back(nullptr);
  GFC gfc;
  // The count leaves out the closing null pointer.
  gfc.InitOptions(static_cast<int>(gfcWords.size()) - 1, gfcWords.data());

  settings.image = line.Arguments()[0];
  settings.analyze = line.Flag("a");
  settings.quiet = line.Flag("quiet");
  settings.dicom = dicom ? dicom : "";
  const char* series = line.Text("dicom-series");
  settings.dicomSeries = series ? series : "";
  send.report = cli::Report;
  settings.send = send;
  status = cli::kExitOk;
  return true;
}
