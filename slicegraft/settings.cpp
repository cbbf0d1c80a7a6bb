#include "slicegraft/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "dicom/dcmsend.h"
#include "dicom/pmapwrite.h"
#include "options/anyoption.h"
#include "options/commandline.h"

char g_DCMSrc[kSettingLen];
char g_anSrc[kSettingLen];
char g_OutRoot[kSettingLen];
char g_SerInstUID[kSettingLen];
char g_PN[kSettingLen];
char g_SerDescr[kSettingLen];
char g_SerNum[kSettingLen];
int32_t g_Max = -1;
bool g_xFlip = false, g_yFlip = false, g_zFlip = false;
bool g_Rescale = false;
bool g_NoRescale = false;
bool g_NoGeometry = false;
bool g_Derived = false;
bool g_Quiet = false;
int g_WriteThreads = 0;
bool g_Seg = false, g_SegGfc = false, g_Pmap = false, g_PmapFloat64 = false;
char g_SegTable[kSettingLen];
char g_PmapUnits[kSettingLen];
char g_PmapLabel[kSettingLen];
char g_SendTo[kSettingLen];
char g_CallingAET[kSettingLen] = "SLICEGRAFT";
int g_SendTimeout = 30;
bool g_SendOnly = false;
char g_MsgBuf[kMsgBufLen];

namespace {

const char* const kUsage[] = {
    "4dfp -> DICOM",
    "Usage: slicegraft [options] <DICOM_dir> <analyze_root>",
    "Options:",
    " \t\t\t-o <dir>\t output root",
    " \t\t\t-u <SerInstUID>\t DICOM Series Instance UID",
    " \t\t\t-p <PatName>\t Set Patient Name",
    " \t\t\t-d <Description>\t Set series description",
    " \t\t\t-n <int>\t Set series number",
    " \t\t\t-s <int>\t scale to maximum value",
    " \t\t\t-x \t\t flip x axis",
    " \t\t\t-y \t\t flip y axis",
    " \t\t\t-z \t\t flip z axis",
};

// The full help of --help: what the command does today, every option.
const char* const kHelp[] = {
    "slicegraft: writes a volume back into DICOM under the headers of the "
    "reference series it came from",
    "",
    "Usage: slicegraft [options] <DICOM_dir> <volume>",
    "",
    "  <DICOM_dir>        the reference series: a folder of DICOM files",
    "  <volume>           NIfTI-1 or NIfTI-2 (.nii, .nii.gz, .hdr/.img), "
    "ANALYZE 7.5",
    "                     (.hdr/.img) or 4dfp (.4dfp.ifh/.4dfp.img, or its "
    "root); a NIfTI",
    "                     volume is placed by its sform or qform, the others "
    "plane by plane",
    "",
    "Options:",
    "  -o <dir>           output folder (default: the volume name without "
    "its format's",
    "                     extension, with \".dcm\": x.nii.gz gives x.dcm)",
    "  -u <SerInstUID>    reference series to use (default: the series of "
    "the first",
    "                     DICOM file in the folder)",
    "  -p <PatName>       Patient's Name for every output file",
    "  -d <Description>   Series Description for every output file",
    "  -n <int>           Series Number for every output file",
    "  -s <int>           scale each frame's values onto 0 ... <int> (below "
    "1: no scaling)",
    "  -x, -y, -z         mirror the volume along x, y or z (not for a "
    "placed NIfTI volume)",
    "  -a                 read the volume as ANALYZE 7.5 only (no 4dfp "
    "attempt)",
    "  --rescale          ANALYZE, 4dfp: the values are real-world values "
    "(Hounsfield units),",
    "                     written through the inverse of each slice's "
    "Rescale, as NIfTI's are",
    "                     by default; not with -s",
    "  --no-rescale       NIfTI: the values are stored values, written as "
    "they are, as",
    "                     ANALYZE's and 4dfp's are by default",
    "  --no-geometry      NIfTI: ignore the header's orientation; planes in "
    "file order, -x -y -z apply",
    "  --derived          mark the output as derived images (Image Type, "
    "Derivation Description,",
    "                     Source Image Sequence, a window over the written "
    "pixels)",
    "  --seg              write the volume's labels (whole numbers, 0 for "
    "none) as one DICOM",
    "                     Segmentation object, a segment per label",
    "  --seg-table <file> the segments' names, codes and colours "
    "(tab-separated: label,",
    "                     name, category, type, R,G,B, algorithm); implies "
    "--seg",
    "  --seg-gfc          the labels are gfc's: 1 background, 2 CSF, 3 grey "
    "matter,",
    "                     4 white matter; implies --seg",
    "  --pmap             write the volume's values as one DICOM Parametric "
    "Map object",
    "                     (32-bit floats, unchanged)",
    "  --pmap-units <u>   units of the values: a UCUM code, or CODE^meaning "
    "(default 1,",
    "                     no units); implies --pmap",
    "  --pmap-label <l>   label of the values (default Value, at most 16 "
    "characters);",
    "                     implies --pmap",
    "  --pmap-float64     64-bit float pixels; implies --pmap",
    "  --send <AET@host:port>",
    "                     after writing, store every file on that DICOM node "
    "(C-STORE);",
    "                     exit status 1 unless every one was stored",
    "  --calling-aet <AET>  with --send: our AE title (default SLICEGRAFT)",
    "  --send-timeout <s>   with --send: seconds allowed to connect, to "
    "negotiate and",
    "                     for each answer (default 30)",
    "  --send-only        with --send: remove the written files once every "
    "one was stored",
    "  -q, --quiet        no progress lines; errors, warnings and the "
    "closing summary stay",
    "  -h, --help         print this text and exit",
    "  --version          print the versions of slicegraft, DCMTK and NIfTI "
    "and exit",
};

void PrintTooFew(AnyOption& opt) { opt.printUsage(); }

const cli::Command kCommand = {
    "slicegraft", "slicegraft [options] <DICOM_dir> <volume>", PrintHelp, 2, 2,
    PrintTooFew};

// A text that does not fit its setting is refused rather than cut: a cut
// folder or volume name would make the run read or write another path.
bool Fits(const char* value, const char* what) {
  if (std::strlen(value) < static_cast<size_t>(kSettingLen)) return true;
  char text[128];
  std::snprintf(text, sizeof text, "%s is longer than %d characters", what,
                kSettingLen - 1);
  cli::RefuseCommandLine(kCommand, text);
  return false;
}

// Values that would make every output file invalid DICOM are refused
// before anything is read: -n must be an Integer String within its range,
// -p a Person Name and -d a Long String (at most 64 characters a group, no
// backslash, no control characters).  Returns the problem, or "".
std::string CheckValue(char letter, const char* value) {
  const std::string v = value;
  if (letter == 'n') {
    size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
    bool digits = i < v.size();
    for (size_t k = i; k < v.size(); ++k)
      if (v[k] < '0' || v[k] > '9') digits = false;
    errno = 0;
    const long long n = digits ? std::strtoll(v.c_str(), nullptr, 10) : 0;
    if (!digits || errno == ERANGE || n < INT32_MIN || n > INT32_MAX ||
        v.size() > 12)
      return "-n must be a whole number from -2147483648 to 2147483647 (an "
             "Integer String)";
    return "";
  }
  for (unsigned char c : v)
    if (c == '\\' || c < 0x20 || c == 0x7f)
      return std::string("-") + letter +
             " must not hold a backslash or control characters";
  // A Person Name has up to three groups separated by '='.
  size_t start = 0;
  for (;;) {
    const size_t end = letter == 'p' ? v.find('=', start) : std::string::npos;
    const size_t len = (end == std::string::npos ? v.size() : end) - start;
    if (len > 64)
      return std::string("-") + letter +
             (letter == 'p' ? " must have at most 64 characters per name "
                              "group (a Person Name)"
                            : " must have at most 64 characters (a Long "
                              "String)");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// The result-object options: checked and taken before the others, which
// they do not change.  Images, a Segmentation or a Parametric Map: one of
// the three, and only images are scaled or rescaled.
bool GetObjectArgs(AnyOption& opt, long long smax) {
  const char* table = opt.getValue("seg-table");
  const bool seg = opt.getFlag("seg") || opt.getFlag("seg-gfc") || table;
  const char* units = opt.getValue("pmap-units");
  const char* label = opt.getValue("pmap-label");
  const bool pmap =
      opt.getFlag("pmap") || opt.getFlag("pmap-float64") || units || label;
  const char* problem = nullptr;
  if (seg && pmap)
    problem = "--seg writes labels, --pmap real values: give one of the two";
  else if (table && opt.getFlag("seg-gfc"))
    problem = "--seg-table and --seg-gfc both describe the segments: give one";
  else if ((seg || pmap) && (opt.getFlag("rescale") || smax >= 1))
    problem =
        "--seg and --pmap write the volume's own values: not with -s "
        "or --rescale";
  dcmlib::PmapOptions described;
  described.units = units ? units : described.units;
  described.label = label ? label : described.label;
  const std::string pmapProblem =
      pmap && !problem ? dcmlib::CheckPmapOptions(described) : "";
  if (!pmapProblem.empty()) problem = pmapProblem.c_str();
  if (problem) {
    cli::RefuseCommandLine(kCommand, problem);
    return false;
  }
  if ((table && !Fits(table, "The value of --seg-table")) ||
      (units && !Fits(units, "The value of --pmap-units")) ||
      (label && !Fits(label, "The value of --pmap-label")))
    return false;
  g_Seg = seg;
  g_SegGfc = opt.getFlag("seg-gfc");
  g_Pmap = pmap;
  g_PmapFloat64 = opt.getFlag("pmap-float64");
  std::strcpy(g_SegTable, table ? table : "");
  std::strcpy(g_PmapUnits, described.units.c_str());
  std::strcpy(g_PmapLabel, described.label.c_str());
  return true;
}

// The problem of the sending option values, or "": --send must be
// AET@host:port, --calling-aet an AE title, --send-timeout whole seconds
// from 1 to 86400; the other options only with --send.
std::string SendValueProblem(AnyOption& opt) {
  const char* send = opt.getValue("send");
  const char* aet = opt.getValue("calling-aet");
  const char* timeout = opt.getValue("send-timeout");
  dcmlib::DicomNode node;
  std::string why;
  if (send && !dcmlib::ParseDicomNode(send, node, why))
    return std::string("--send ") + send + ": " + why;
  if (aet && !dcmlib::CheckAETitle(aet, why))
    return std::string("--calling-aet ") + aet + ": " + why;
  long long seconds = 0;
  if (timeout && !cli::ReadWholeNumber(timeout, 1, 86400, seconds))
    return cli::BadValue("--send-timeout",
                         "a whole number of seconds from 1 to 86400", timeout);
  if (!send)
    for (const char* name : {"calling-aet", "send-timeout", "send-only"})
      if (opt.getValue(name) || opt.getFlag(name))
        return std::string("--") + name + " needs --send";
  return "";
}

// Checks the sending options; refuses the command line (with the error and
// the short usage) and returns false when one is refused.
bool CheckSendOptions(AnyOption& opt) {
  const char* send = opt.getValue("send");
  if (send && !Fits(send, "The value of --send")) return false;
  const std::string problem = SendValueProblem(opt);
  if (problem.empty()) return true;
  cli::RefuseCommandLine(kCommand, problem);
  return false;
}

}  // namespace

void ResetSettings() {
  for (char* s : {g_DCMSrc, g_anSrc, g_OutRoot, g_SerInstUID, g_PN, g_SerDescr,
                  g_SerNum, g_SegTable, g_PmapUnits, g_PmapLabel})
    s[0] = '\0';
  g_Seg = g_SegGfc = g_Pmap = g_PmapFloat64 = false;
  g_Max = -1;
  g_xFlip = g_yFlip = g_zFlip = false;
  g_Rescale = g_NoRescale = g_NoGeometry = g_Quiet = g_Derived = false;
  g_WriteThreads = 0;
  g_SendTo[0] = '\0';
  std::strcpy(g_CallingAET, "SLICEGRAFT");
  g_SendTimeout = 30;
  g_SendOnly = false;
  g_MsgBuf[0] = '\0';
}

namespace {
// Every message begins with a line end and ends without one.
bool s_msgLineOpen = false;
}  // namespace

void Msg(const char* text, int kind) {
  if (kind >= kMsgError && kind <= kMsgPlain) s_msgLineOpen = true;
  switch (kind) {
    case kMsgError:
      std::fprintf(stderr, "\nError: %s", text);
      break;
    case kMsgWarning:
      std::fprintf(stderr, "\nWarning: %s", text);
      break;
    case kMsgPlain:
      std::fprintf(stderr, "\n%s", text);
      break;
    default:
      break;
  }
}

void EndMsgLine() {
  if (s_msgLineOpen) std::fputc('\n', stderr);
  s_msgLineOpen = false;
}

dcmlib::SendStep SendStepOfSettings() {
  dcmlib::SendStep step;
  step.node = g_SendTo;
  step.callingAET = g_CallingAET;
  step.timeoutSeconds = g_SendTimeout;
  step.quiet = g_Quiet;
  step.sendOnly = g_SendOnly;
  return step;
}

const char* ProgramVersion() { return cli::ProjectVersion(); }

void PrintHelp() {
  for (const char* line : kHelp) std::printf("%s\n", line);
}

bool GetArgs(int argc, char** argv) {
  int status;
  return GetArgs(argc, argv, status);
}

bool GetArgs(int argc, char** argv, int& status) {
  AnyOption opt;
  for (const char* line : kUsage) opt.addUsage(line);
  for (char c : {'o', 'u', 's', 'n', 'p', 'd'}) opt.setOption(c);
  for (char c : {'x', 'y', 'z'}) opt.setFlag(c);
  // Analyze-only reading; ConsoleConfig::ScanArgs finds it.
  opt.setFlag('a');
  cli::AddCommonOptions(opt);
  opt.setFlag("derived");
  opt.setFlag("rescale");
  opt.setFlag("no-rescale");
  opt.setFlag("no-geometry");
  for (const char* name : {"seg", "seg-gfc", "pmap", "pmap-float64"})
    opt.setFlag(name);
  for (const char* name : {"seg-table", "pmap-units", "pmap-label"})
    opt.setOption(name);
  for (const char* name : {"send", "calling-aet", "send-timeout"})
    opt.setOption(name);
  opt.setFlag("send-only");
  opt.processCommandArgs(argc, argv);
  if (!cli::CheckCommandLine(opt, kCommand, status)) return false;
  status = cli::kExitUsage;

  // -s is read whole: "1e3" or "65535x" is no maximum.
  long long smax = -1;
  const char* sText = opt.getValue('s');
  if (sText && !cli::ReadWholeNumber(sText, INT32_MIN, INT32_MAX, smax)) {
    cli::RefuseCommandLine(kCommand,
                           cli::BadValue("-s",
                                         "a whole number from -2147483648 to "
                                         "2147483647",
                                         sText));
    return false;
  }
  if (opt.getFlag("rescale") && opt.getFlag("no-rescale")) {
    cli::RefuseCommandLine(kCommand,
                           "--rescale maps the voxel values through the "
                           "reference's Rescale Slope and Intercept; "
                           "--no-rescale writes them as they are: give one "
                           "of the two");
    return false;
  }
  if (opt.getFlag("rescale") && smax >= 1) {
    cli::RefuseCommandLine(kCommand,
                           "--rescale writes the volume's values as stored "
                           "values; -s scales them to a maximum: give one of "
                           "the two");
    return false;
  }

  struct Text {
    char letter;
    char* setting;
    const char* what;
  };
  const Text texts[] = {
      {'o', g_OutRoot, "The value of -o"},
      {'u', g_SerInstUID, "The value of -u"},
      {'p', g_PN, "The value of -p"},
      {'d', g_SerDescr, "The value of -d"},
      {'n', g_SerNum, "The value of -n"},
  };
  // Check everything before changing any setting.
  if (!Fits(opt.getArgv(0), "The DICOM folder name") ||
      !Fits(opt.getArgv(1), "The volume name"))
    return false;
  for (const Text& t : texts) {
    const char* v = opt.getValue(t.letter);
    if (v && !Fits(v, t.what)) return false;
  }

  for (char letter : {'n', 'p', 'd'}) {
    const char* v = opt.getValue(letter);
    const std::string problem = v ? CheckValue(letter, v) : "";
    if (!problem.empty()) {
      cli::RefuseCommandLine(kCommand, problem);
      return false;
    }
  }

  if (!CheckSendOptions(opt)) return false;
  // Checked last, as it takes its settings when they are good.
  if (!GetObjectArgs(opt, smax)) return false;

  std::strcpy(g_anSrc, opt.getArgv(1));
  std::strcpy(g_DCMSrc, opt.getArgv(0));
  if (opt.getFlag('x')) g_xFlip = true;
  if (opt.getFlag('y')) g_yFlip = true;
  if (opt.getFlag('z')) g_zFlip = true;
  for (const Text& t : texts)
    if (const char* v = opt.getValue(t.letter)) std::strcpy(t.setting, v);
  if (sText) {
    g_Max = static_cast<int32_t>(smax);
    if (g_Max < 1) {
      const std::string text = std::string("-s ") + sText +
                               ": a maximum below 1 turns the scaling off";
      Msg(text.c_str(), kMsgWarning);
    }
  }
  g_Rescale = opt.getFlag("rescale");
  g_NoRescale = opt.getFlag("no-rescale");
  g_NoGeometry = opt.getFlag("no-geometry");
  g_Quiet = opt.getFlag("quiet");
  g_Derived = opt.getFlag("derived");
  if (const char* v = opt.getValue("send")) std::strcpy(g_SendTo, v);
  if (const char* v = opt.getValue("calling-aet")) std::strcpy(g_CallingAET, v);
  if (const char* v = opt.getValue("send-timeout"))
    g_SendTimeout = static_cast<int>(std::strtol(v, nullptr, 10));
  g_SendOnly = opt.getFlag("send-only");
  status = cli::kExitOk;
  return true;
}
