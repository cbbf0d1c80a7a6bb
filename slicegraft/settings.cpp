#include "slicegraft/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dicom/pmapwrite.h"
#include "options/anyoption.h"

#ifndef SLICEGRAFT_VERSION
#define SLICEGRAFT_VERSION "unknown"
#endif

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
bool g_NoGeometry = false;
bool g_Derived = false;
bool g_Quiet = false;
int g_WriteThreads = 0;
bool g_Seg = false, g_SegGfc = false, g_Pmap = false, g_PmapFloat64 = false;
char g_SegTable[kSettingLen];
char g_PmapUnits[kSettingLen];
char g_PmapLabel[kSettingLen];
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

// The options that the usage text above does not show: long options.
const char* const kMoreHelp[] = {
    " \t\t\t-a \t\t read the volume as ANALYZE 7.5 only (no 4dfp attempt)",
    " \t\t\t-q, --quiet\t no progress lines (errors, warnings and the "
    "closing summary are still printed)",
    " \t\t\t-h, --help\t print this text and exit",
    " \t\t\t--version\t print the version and the DCMTK version, and exit",
    " \t\t\t--rescale\t write real-world voxel values (NIfTI from "
    "dcm2niix, Hounsfield units) as stored values: each voxel goes through "
    "the inverse of its reference slice's Rescale Slope and Intercept; not "
    "with -s",
    " \t\t\t--derived\t mark the output as derived images: Image Type "
    "DERIVED\\SECONDARY, a Derivation Description, a Source Image Sequence "
    "naming the reference slice, and a window spanning the frame's values",
    " \t\t\t--no-geometry\t NIfTI only: ignore the header's orientation; "
    "planes in file order, -x -y -z apply",
    " \t\t\t--seg\t\t write the volume's labels (whole numbers, 0 for none) "
    "as one DICOM Segmentation object, a segment per label",
    " \t\t\t--seg-table <file>\t the segments' names, codes and colours "
    "(tab-separated: label, name, category, type, R,G,B, algorithm); "
    "implies --seg",
    " \t\t\t--seg-gfc\t the labels are gfc's: 1 background, 2 CSF, 3 grey "
    "matter, 4 white matter; implies --seg",
    " \t\t\t--pmap\t\t write the volume's values as one DICOM Parametric "
    "Map object (32-bit floats, unchanged)",
    " \t\t\t--pmap-units <UCUM>\t units of the values (default 1, no "
    "units; CODE or CODE^meaning); implies --pmap",
    " \t\t\t--pmap-label <text>\t label of the values (default Value, at "
    "most 16 characters); implies --pmap",
    " \t\t\t--pmap-float64\t 64-bit float pixels; implies --pmap",
    "Volumes: ANALYZE 7.5 (.hdr/.img), 4dfp (.4dfp.ifh/.4dfp.img, given by "
    "its root or its file names), NIfTI-1 and NIfTI-2 (.nii, .nii.gz, "
    ".hdr/.img).",
    "A NIfTI volume is placed on the reference by its sform or qform; "
    "ANALYZE and 4dfp planes are written in file order.",
};

// A text that does not fit its setting is refused rather than cut: a cut
// folder or volume name would make the run read or write another path.
bool Fits(const char* value, const char* what) {
  if (std::strlen(value) < static_cast<size_t>(kSettingLen)) return true;
  char text[128];
  std::snprintf(text, sizeof text, "%s is longer than %d characters", what,
                kSettingLen - 1);
  Msg(text, kMsgError);
  std::fputc('\n', stderr);
  return false;
}

// strtol's rules, kept to the low 32 bits of the result.  strtol reads
// digits the same way in every locale.
int32_t ToInt32(const char* text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<unsigned long>(v)));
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
bool GetObjectArgs(AnyOption& opt) {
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
  else if ((seg || pmap) &&
           (opt.getFlag("rescale") ||
            (opt.getValue('s') && ToInt32(opt.getValue('s')) >= 1)))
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
    Msg(problem, kMsgError);
    std::fputc('\n', stderr);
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

}  // namespace

void ResetSettings() {
  for (char* s : {g_DCMSrc, g_anSrc, g_OutRoot, g_SerInstUID, g_PN, g_SerDescr,
                  g_SerNum, g_SegTable, g_PmapUnits, g_PmapLabel})
    s[0] = '\0';
  g_Seg = g_SegGfc = g_Pmap = g_PmapFloat64 = false;
  g_Max = -1;
  g_xFlip = g_yFlip = g_zFlip = false;
  g_Rescale = g_NoGeometry = g_Quiet = g_Derived = false;
  g_WriteThreads = 0;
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

const char* ProgramVersion() { return SLICEGRAFT_VERSION; }

void PrintVersion() {
  std::printf("slicegraft %s\nDCMTK %s\n", SLICEGRAFT_VERSION,
              OFFIS_DCMTK_VERSION_STRING);
}

void PrintHelp() {
  std::printf("\n");
  for (const char* line : kUsage) std::printf("%s\n", line);
  for (const char* line : kMoreHelp) std::printf("%s\n", line);
  std::printf("\n");
}

bool GetArgs(int argc, char** argv) {
  int status;
  return GetArgs(argc, argv, status);
}

bool GetArgs(int argc, char** argv, int& status) {
  status = 2;
  AnyOption opt;
  for (const char* line : kUsage) opt.addUsage(line);
  for (char c : {'o', 'u', 's', 'n', 'p', 'd'}) opt.setOption(c);
  for (char c : {'x', 'y', 'z'}) opt.setFlag(c);
  opt.setFlag("help", 'h');
  opt.setFlag("quiet", 'q');
  opt.setFlag("version");
  opt.setFlag("derived");
  opt.setFlag("rescale");
  opt.setFlag("no-geometry");
  for (const char* name : {"seg", "seg-gfc", "pmap", "pmap-float64"})
    opt.setFlag(name);
  for (const char* name : {"seg-table", "pmap-units", "pmap-label"})
    opt.setOption(name);
  opt.processCommandArgs(argc, argv);

  if (opt.getFlag("help")) {
    PrintHelp();
    status = 0;
    return false;
  }
  if (opt.getFlag("version")) {
    PrintVersion();
    status = 0;
    return false;
  }
  if (opt.getArgc() < 2) {
    opt.printUsage();
    return false;
  }
  if (opt.getFlag("rescale") && opt.getValue('s') &&
      ToInt32(opt.getValue('s')) >= 1) {
    Msg("--rescale writes the volume's values as stored values; -s scales "
        "them to a maximum: give one of the two",
        kMsgError);
    std::fputc('\n', stderr);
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
      Msg(problem.c_str(), kMsgError);
      std::fputc('\n', stderr);
      return false;
    }
  }

  // Checked last, as it takes its settings when they are good.
  if (!GetObjectArgs(opt)) return false;
  std::strcpy(g_anSrc, opt.getArgv(1));
  std::strcpy(g_DCMSrc, opt.getArgv(0));
  if (opt.getFlag('x')) g_xFlip = true;
  if (opt.getFlag('y')) g_yFlip = true;
  if (opt.getFlag('z')) g_zFlip = true;
  for (const Text& t : texts)
    if (const char* v = opt.getValue(t.letter)) std::strcpy(t.setting, v);
  if (const char* v = opt.getValue('s')) {
    g_Max = ToInt32(v);
    if (g_Max < 1) {
      const std::string text =
          std::string("-s ") + v + ": a maximum below 1 turns the scaling off";
      Msg(text.c_str(), kMsgWarning);
    }
  }
  g_Rescale = opt.getFlag("rescale");
  g_NoGeometry = opt.getFlag("no-geometry");
  g_Quiet = opt.getFlag("quiet");
  g_Derived = opt.getFlag("derived");
  return true;
}
