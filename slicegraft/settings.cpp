/*
 * Turns a command line into the run settings, a set of process-wide variables that the rest of the
 * program reads. MakeCommand describes the options in a table, GetArgs has the command layer parse
 * against it, and CombinationProblem and CheckValue judge what a table entry cannot express.
 * Settings change only after every check has passed, so a refused command line leaves them as they
 * were. An option that is not given mostly leaves its text setting alone, so a process that parses
 * a second command line calls ResetSettings first. SendStepOfSettings later builds the sending
 * step from the stored values and so needs a successful GetArgs before it.
 */
#include "slicegraft/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "dicom/net/dcmsend.h"
#include "dicom/objects/pmapwrite.h"
#include "dicom/report.h"
#include "options/commandline.h"
#include "options/consoleconfig.h"
#include "options/report.h"

// Buffers without an initializer start out zeroed, that is, as empty strings. The start values in
// this block are repeated in ResetSettings, so a new or changed default has to be entered in both
// places.
char g_DCMSrc[kSettingLen];
char g_anSrc[kSettingLen];
char g_OutRoot[kSettingLen];
char g_SerInstUID[kSettingLen];
char g_PN[kSettingLen];
char g_SerDescr[kSettingLen];
char g_SerNum[kSettingLen];
// Any value below 1 means no scaling; -1 is also the fallback that CombinationProblem uses when -s
// is absent.
int32_t g_Max = -1;
bool g_xFlip = false, g_yFlip = false, g_zFlip = false;
bool g_Rescale = false;
bool g_NoRescale = false;
bool g_NoGeometry = false;
bool g_Resample = false;
int g_Frame = 0;
Interpolation g_ResampleMethod = Interpolation::kLinear;
bool g_Derived = true;
bool g_Quiet = false;
// GetArgs never touches this one; only ResetSettings and code outside the parser change it.
int g_WriteThreads = 0;
bool g_Seg = false, g_SegGfc = false, g_Pmap = false, g_PmapFloat64 = false;
bool g_Rtstruct = false;
char g_SegTable[kSettingLen];
char g_PmapUnits[kSettingLen];
char g_PmapLabel[kSettingLen];
char g_SendTo[kSettingLen];
char g_Preview[kSettingLen];
char g_CallingAET[kSettingLen] = "SLICEGRAFT";
int g_SendTimeout = 30;
bool g_SendOnly = false;
char g_MsgBuf[kMsgBufLen];

namespace {

// The usage text that the parser prints on standard output for too few
// arguments, as the command has always printed it.
const std::vector<const char*> kUsage = {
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

// A text that does not fit its setting is refused rather than cut: a cut
// folder or volume name would make the run read or write another path.
constexpr size_t kMaxText = kSettingLen - 1;

// Builds the option table. Options are read back by plain string keys, the long name or else the
// letter (line.Text("o"), line.Flag("seg-gfc")), which the compiler cannot check, so renaming an
// option here means renaming it in CombinationProblem and GetArgs too.
cli::Command MakeCommand() {
  using cli::Flag;
  using cli::Text;
  using cli::Whole;
  // The limits set in this table are relied on later: MaxLength(kMaxText) lets GetArgs copy a text
  // into a buffer of kSettingLen with its terminating zero, and the bounds of -s, --frame and
  // --send-timeout let it narrow the numbers to 32 bits without loss.
  cli::Command c;
  c.program = "slicegraft";
  c.synopsis = "slicegraft [options] <DICOM_dir> <volume>";
  c.about =
      "slicegraft: writes a volume back into DICOM under the headers of the "
      "reference series it came from";
  c.arguments = {
      {"<DICOM_dir>", "the reference series: a folder of DICOM files"},
      {"<volume>",
       "NIfTI-1 or NIfTI-2 (.nii, .nii.gz, .hdr/.img), ANALYZE 7.5 "
       "(.hdr/.img) or 4dfp (.4dfp.ifh/.4dfp.img, or its root); a NIfTI "
       "volume is placed by its sform or qform, the others plane by plane"}};
  c.groups = {
      {"Output series",
       {Text(nullptr, 'o', "<dir>",
             "output folder (default: the volume name without its format's "
             "extension, with \".dcm\": x.nii.gz gives x.dcm)")
            .MaxLength(kMaxText),
        Text(nullptr, 'u', "<SerInstUID>",
             "reference series to use (default: the series of the first "
             "DICOM file in the folder)")
            .MaxLength(kMaxText),
        Text(nullptr, 'p', "<PatName>", "Patient's Name for every output file")
            .MaxLength(kMaxText),
        Text(nullptr, 'd', "<Description>",
             "Series Description for every output file")
            .MaxLength(kMaxText),
        Text(nullptr, 'n', "<int>", "Series Number for every output file")
            .MaxLength(kMaxText),
        Whole(nullptr, 's', "<int>", INT32_MIN, INT32_MAX,
              "scale each frame's values onto 0 ... <int> (below 1: no "
              "scaling)"),
        Flag(nullptr, 'x',
             "mirror the volume along x (not for a placed "
             "NIfTI volume)"),
        Flag(nullptr, 'y',
             "mirror the volume along y (not for a placed "
             "NIfTI volume)"),
        Flag(nullptr, 'z',
             "mirror the volume along z (not for a placed "
             "NIfTI volume)"),
        Flag(nullptr, 'a',
             "read the volume as ANALYZE 7.5 only (no 4dfp attempt)"),
        Flag("derived", 0,
             "mark the output as derived images (the default): Image Type "
             "DERIVED\\SECONDARY, a Derivation Description naming the "
             "volume's file, a Source Image Sequence, a window over the "
             "written pixels and, without -d, the reference's Series "
             "Description followed by \" (slicegraft)\""),
        Flag("original", 0,
             "keep the reference's Image Type, windows, derivation and Series "
             "Description (only the pixels and the UIDs change)"),
        Text("preview", 0, "<FILE.png>",
             "draw up to 4 planes of the first frame, each reference slice "
             "beside the new image in its place, into a PNG picture")
            .MaxLength(kMaxText),
        Text("uid-root", 0, "<root>",
             "root of every new UID, your organisation's (at most 40 "
             "characters; default: UIDs derived from random UUIDs, 2.25.*)")
            .MaxLength(kMaxText)}},
      {"Values and placement",
       {Flag("rescale", 0,
             "ANALYZE, 4dfp: the values are real-world values (Hounsfield "
             "units), written through the inverse of each slice's Rescale, as "
             "NIfTI's are by default; not with -s"),
        Flag("no-rescale", 0,
             "NIfTI: the values are stored values, written as they are, as "
             "ANALYZE's and 4dfp's are by default"),
        Flag("no-geometry", 0,
             "NIfTI: ignore the header's orientation; planes in file order, "
             "-x -y -z apply"),
        Text("resample", 0, "<method>",
             "NIfTI: a volume whose grid is not the reference's is sampled "
             "at every reference pixel's patient position: nearest, linear "
             "(trilinear) or cubic (cubic B-spline, mirror boundary); pixels "
             "outside the volume get 0; labels (--seg) only nearest")
            .MaxLength(kMaxText),
        Whole("frame", 0, "<N>", 1, 65535,
              "a reference of several frames (echoes, time points): the "
              "volume goes into frame N, a 4-D volume into the frames from N "
              "on; the other frames are not written")}},
      {"Result objects",
       {Flag("seg", 0,
             "write the volume's labels (whole numbers, 0 for none) as one "
             "DICOM Segmentation object, a segment per label"),
        Text("seg-table", 0, "<file>",
             "the segments' names, codes and colours (tab-separated: label, "
             "name, category, type, R,G,B, algorithm); implies --seg unless "
             "--rtstruct")
            .MaxLength(kMaxText),
        Flag("seg-gfc", 0,
             "the labels are gfc's: 1 background, 2 CSF, 3 grey matter, 4 "
             "white matter; implies --seg unless --rtstruct"),
        Flag("rtstruct", 0,
             "write the volume's labels as one DICOM RT Structure Set, an "
             "ROI of closed planar contours per label; --seg-table and "
             "--seg-gfc describe its ROIs"),
        Flag("pmap", 0,
             "write the volume's values as one DICOM Parametric Map object "
             "(32-bit floats, unchanged)"),
        Text("pmap-units", 0, "<u>",
             "units of the values: a UCUM code, or CODE^meaning (default 1, "
             "no units); implies --pmap")
            .MaxLength(kMaxText),
        Text("pmap-label", 0, "<l>",
             "label of the values (default Value, at most 16 characters); "
             "implies --pmap")
            .MaxLength(kMaxText),
        Flag("pmap-float64", 0, "64-bit float pixels; implies --pmap")}},
      {"Sending",
       {Text("send", 0, "<[dicom://]AET@host:port>",
             "after writing, store every file on that DICOM node (C-STORE); "
             "exit status 1 unless every one was stored")
            .MaxLength(kMaxText),
        Text("calling-aet", 0, "<AET>",
             "with --send: our AE title (default SLICEGRAFT)")
            .Needs("send"),
        Whole("send-timeout", 0, "<s>", 1, 86400,
              "with --send: seconds allowed to connect, to negotiate and for "
              "each answer (default 30)")
            .What("a whole number of seconds from 1 to 86400")
            .Needs("send"),
        Flag("send-only", 0,
             "with --send: remove the written files once every one was "
             "stored")
            .Needs("send")}}};
  // Exactly two arguments, which is why GetArgs may index Arguments()[0] and [1] without looking
  // at the count.
  c.minArgs = 2;
  c.maxArgs = 2;
  c.usage = kUsage;
  return c;
}

// Values that would make every output file invalid DICOM are refused
// before anything is read: -n must be an Integer String within its range,
// -p a Person Name and -d a Long String (at most 64 characters a group, no
// backslash, no control characters).  Returns the problem, or "".
std::string CheckValue(char letter, const char* value) {
  // The copy makes v[0] below well defined for an empty text: a std::string yields a zero
  // character there, which is no sign, so the empty -n falls through to the digit test and is
  // refused.
  const std::string v = value;
  if (letter == 'n') {
    // Skips one sign; digits then starts true only if something follows it, so "" and "+" are
    // refused. For "-12" the scan starts at 1 and sees two digits, while "12a" or " 12" fails in
    // the loop.
    size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
    bool digits = i < v.size();
    for (size_t k = i; k < v.size(); ++k)
      if (v[k] < '0' || v[k] > '9') digits = false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    const long long n = digits ? std::strtoll(v.c_str(), nullptr, 10) : 0;
    // The length test is separate from the range test because an Integer String holds at most 12
    // characters: "0000000000001" is the number 1 but has 13 and is refused, whereas "-2147483648"
    // has 11 and passes.
    if (!digits || errno == ERANGE || n < INT32_MIN || n > INT32_MAX ||
        v.size() > 12)
      return "-n must be a whole number from -2147483648 to 2147483647 (an "
             "Integer String)";
    return "";
  }
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up, as in accented or
  // UTF-8 names, would be negative, compare below 0x20 and be refused as control characters.
  for (unsigned char c : v)
    if (c == '\\' || c < 0x20 || c == 0x7f)
      return std::string("-") + letter +
             " must not hold a backslash or control characters";
  // A Person Name has up to three groups separated by '='.
  size_t start = 0;
  for (;;) {
    // Only -p is split at '='; for -d the end is npos at once, so the loop runs a single time over
    // the whole text. With -p "AB=C", the first pass measures 2 - 0 = 2, start becomes 3, and the
    // second pass measures 4 - 3 = 1 and ends.
    const size_t end = letter == 'p' ? v.find('=', start) : std::string::npos;
    const size_t len = (end == std::string::npos ? v.size() : end) - start;
    if (len > 64)
      return std::string("-") + letter +
             (letter == 'p' ? " must have at most 64 characters per name "
                              "group (a Person Name)"
                            : " must have at most 64 characters (a Long "
                              "String)");
    if (end == std::string::npos) break;
    // Steps past the '='. After a trailing one start equals v.size(), where find still returns
    // npos, giving a last group of length 0.
    start = end + 1;
  }
  return "";
}

// The problem of the options that go together, or "": images, a
// Segmentation or a Parametric Map (one of the three, and only images are
// scaled or rescaled), the rescale options, the DICOM values and the
// sending options.
std::string CombinationProblem(const cli::CommandLine& line) {
  // The checks run in order and the first problem found is the one reported. Nothing here changes
  // a setting, so GetArgs can still refuse the whole line.
  const char* table = line.Text("seg-table");
  const bool rtstruct = line.Flag("rtstruct");
  // The table options imply --seg only without --rtstruct, since they can describe either object.
  // So --rtstruct --seg-gfc is accepted with seg false, while an explicit --seg beside --rtstruct
  // keeps seg true and is refused further down. GetArgs repeats this rule and the one for pmap
  // when it fills the settings; the copies must stay the same.
  const bool seg =
      line.Flag("seg") || (!rtstruct && (line.Flag("seg-gfc") || table));
  const bool pmap = line.Flag("pmap") || line.Flag("pmap-float64") ||
                    line.Given("pmap-units") || line.Given("pmap-label");
  // The fallback of -1 makes an absent -s look like one that is turned off, so the tests for smax
  // >= 1 let "-s 0 --rescale" through: nothing is scaled and the two do not clash.
  const long long smax = line.Whole("s", -1);
  if (line.Flag("rescale") && line.Flag("no-rescale"))
    return "--rescale maps the voxel values through the reference's Rescale "
           "Slope and Intercept; --no-rescale writes them as they are: give "
           "one of the two";
  if (line.Flag("derived") && line.Flag("original"))
    return "--derived marks the new series as derived images; --original "
           "keeps the reference's Image Type: give one of the two";
  if (line.Flag("rescale") && smax >= 1)
    return "--rescale writes the volume's values as stored values; -s "
           "scales them to a maximum: give one of the two";
  // CheckValue runs only on options that were given, as line.Text yields null for the others.
  for (char letter : {'n', 'p', 'd'}) {
    const char* v = line.Text(std::string(1, letter));
    const std::string problem = v ? CheckValue(letter, v) : "";
    if (!problem.empty()) return problem;
  }
  if (const char* method = line.Text("resample")) {
    Interpolation chosen;
    if (!ParseInterpolation(method, chosen))
      return std::string("--resample takes nearest, linear or cubic, not '") +
             method + "'";
    // Averaging labels would invent new ones: halfway between labels 1 and 3, linear sampling
    // gives 2, which may be a different structure altogether.
    if ((seg || rtstruct) && chosen != Interpolation::kNearest)
      return std::string(rtstruct ? "--rtstruct" : "--seg") +
             " writes labels, which are resampled by nearest neighbour "
             "only: not --resample " +
             method;
    if (line.Flag("no-geometry"))
      return "--resample samples the volume where its sform or qform places "
             "it; --no-geometry ignores them: give one of the two";
  }
  // A trial run: the step built here is dropped and only the verdict counts. The timeout and the
  // send-only choice are fixed values because the option table already bounds the one and the
  // other is a plain flag. SendStepOfSettings makes the step that is used.
  dcmlib::SendStep step;
  std::string problem;
  if (!dcmlib::MakeSendStep(line.Text("send"), line.Text("calling-aet"), 30,
                            false, step, problem))
    return problem;
  if (const char* root = line.Text("uid-root"))
    if (!dcmlib::CheckUIDRoot(root, problem))
      return std::string("--uid-root ") + root + ": " + problem;
  if (seg && pmap)
    return "--seg writes labels, --pmap real values: give one of the two";
  if (rtstruct && (seg || pmap))
    return std::string("--rtstruct writes one RT Structure Set, ") +
           (seg ? "--seg a Segmentation" : "--pmap a Parametric Map") +
           ": give one of the two";
  if (table && line.Flag("seg-gfc"))
    return "--seg-table and --seg-gfc both describe the segments: give one";
  if ((seg || pmap || rtstruct) && line.Given("preview"))
    return "--preview draws a series of new images: not with --seg, --pmap "
           "or --rtstruct";
  if ((seg || pmap || rtstruct) && (line.Flag("rescale") || smax >= 1))
    return "--seg, --pmap and --rtstruct write the volume's own values: not "
           "with -s or --rescale";
  // Starts from the library's own defaults and overrides only what was given, so a bare --pmap is
  // checked with those defaults. This branch returns its result directly, so a check placed after
  // it would be skipped for every parametric map.
  if (pmap) {
    dcmlib::PmapOptions described;
    if (const char* units = line.Text("pmap-units")) described.units = units;
    if (const char* label = line.Text("pmap-label")) described.label = label;
    return dcmlib::CheckPmapOptions(described);
  }
  return "";
}

}  // namespace

// Restores the start values by hand, one assignment per setting. The UID root and the report
// channel that GetArgs hands to dcmlib are not run settings and stay as they are.
void ResetSettings() {
  // Ending the string at its first character is enough because the settings are used as C strings;
  // older characters may remain behind the zero.
  for (char* s : {g_DCMSrc, g_anSrc, g_OutRoot, g_SerInstUID, g_PN, g_SerDescr,
                  g_SerNum, g_SegTable, g_PmapUnits, g_PmapLabel, g_Preview})
    s[0] = '\0';
  g_Seg = g_SegGfc = g_Pmap = g_PmapFloat64 = g_Rtstruct = false;
  g_Max = -1;
  g_xFlip = g_yFlip = g_zFlip = false;
  g_Rescale = g_NoRescale = g_NoGeometry = g_Quiet = g_Resample = false;
  g_ResampleMethod = Interpolation::kLinear;
  g_Frame = 0;
  g_Derived = true;
  g_WriteThreads = 0;
  g_SendTo[0] = '\0';
  std::strcpy(g_CallingAET, "SLICEGRAFT");
  g_SendTimeout = 30;
  g_SendOnly = false;
  g_MsgBuf[0] = '\0';
}

// The table is built on the first call and shared from then on. Callers get a const reference, so
// one that needs a variation, as GetArgs does for the banner, takes a copy.
const cli::Command& SliceGraftCommand() {
  static const cli::Command command = MakeCommand();
  return command;
}

void Msg(const char* text, int kind) {
  switch (kind) {
    case kMsgError:
      cli::Error(text);
      break;
    case kMsgWarning:
      cli::Warning(text);
      break;
    case kMsgPlain:
      cli::Note(text);
      break;
    default:
      break;
  }
}

// Needs the settings of a successful GetArgs. An empty address is passed as null, the same form an
// absent --send had when CombinationProblem checked it, and the result and problem text are
// ignored for that reason.
dcmlib::SendStep SendStepOfSettings() {
  dcmlib::SendStep step;
  std::string problem;
  // The values were checked when the command line was read.
  dcmlib::MakeSendStep(g_SendTo[0] ? g_SendTo : nullptr, g_CallingAET,
                       g_SendTimeout, g_SendOnly, step, problem);
  // Set after MakeSendStep has filled the step, so that nothing it stores there can replace the
  // command's report channel.
  step.report = cli::Report;
  return step;
}

const char* ProgramVersion() { return cli::ProjectVersion(); }

void PrintHelp() { cli::PrintHelp(SliceGraftCommand()); }

// For callers that need no exit status; it is received in a local and dropped.
bool GetArgs(int argc, char** argv) {
  int status;
  return GetArgs(argc, argv, status);
}

bool GetArgs(int argc, char** argv, int& status) {
  // A copy, because the banner is set on it and the shared table is const. The refusals below use
  // the same copy.
  cli::Command command = SliceGraftCommand();
  command.banner = ConsoleConfig().m_szId;
  cli::CommandLine line;
  // On false the reader has set the status, and no setting has been touched yet.
  if (!cli::ReadCommandLine(command, argc, argv, line, status)) return false;
  // Installed before CombinationProblem, which already calls into dcmlib.
  dcmlib::SetReport(cli::Report);
  // Set in advance so that both refusals below return the usage status; it becomes kExitOk only at
  // the very end.
  status = cli::kExitUsage;
  // Check everything before changing any setting.
  const std::string dicomDir = line.Arguments()[0];
  const std::string volume = line.Arguments()[1];
  // Positional arguments have no MaxLength in the option table, so their length is checked here.
  // Without it the two strcpy calls below could run past their buffers: 255 characters and the
  // zero just fill the 256.
  const char* overlong = dicomDir.size() > kMaxText ? "The DICOM folder name"
                         : volume.size() > kMaxText ? "The volume name"
                                                    : nullptr;
  if (overlong) {
    cli::RefuseCommandLine(command, std::string(overlong) + " is longer than " +
                                        std::to_string(kMaxText) +
                                        " characters");
    return false;
  }
  const std::string problem = CombinationProblem(line);
  if (!problem.empty()) {
    cli::RefuseCommandLine(command, problem);
    return false;
  }

  // From here on nothing is refused, so the settings are never left half changed by a bad command
  // line.
  std::strcpy(g_anSrc, volume.c_str());
  std::strcpy(g_DCMSrc, dicomDir.c_str());
  g_xFlip = line.Flag("x");
  g_yFlip = line.Flag("y");
  g_zFlip = line.Flag("z");
  struct Setting {
    const char* key;
    char* setting;
  };
  // Each key in this list carries MaxLength(kMaxText) in MakeCommand, which is what bounds the
  // strcpy. An option added here needs the same limit there. Settings whose option is absent keep
  // their earlier text.
  for (const Setting& t :
       {Setting{"o", g_OutRoot}, Setting{"u", g_SerInstUID}, Setting{"p", g_PN},
        Setting{"d", g_SerDescr}, Setting{"n", g_SerNum},
        Setting{"preview", g_Preview}})
    if (const char* v = line.Text(t.key)) std::strcpy(t.setting, v);
  // Looks for the text first to tell an absent -s from a given one: "-s 0" stores 0 and warns,
  // while without -s nothing is stored and nothing is said.
  if (const char* sText = line.Text("s")) {
    g_Max = static_cast<int32_t>(line.Whole("s", -1));
    if (g_Max < 1)
      cli::Warning(std::string("-s ") + sText +
                   ": a maximum below 1 turns the scaling off");
  }
  g_Rescale = line.Flag("rescale");
  g_NoRescale = line.Flag("no-rescale");
  g_NoGeometry = line.Flag("no-geometry");
  // The table accepts 1 to 65535, so 0 can only mean that --frame was not given.
  g_Frame = static_cast<int>(line.Whole("frame", 0));
  g_Resample = line.Given("resample");
  // The result needs no test, as CombinationProblem has already refused any method name that does
  // not parse. Without --resample the method keeps its earlier value, which g_Resample marks as
  // not in use.
  if (g_Resample) ParseInterpolation(line.Text("resample"), g_ResampleMethod);
  g_Quiet = line.Flag("quiet");
  g_Derived = !line.Flag("original");

  const char* table = line.Text("seg-table");
  g_Rtstruct = line.Flag("rtstruct");
  // Must match the rule in CombinationProblem, or a combination would be checked as one kind of
  // output and run as another.
  g_Seg = line.Flag("seg") || (!g_Rtstruct && (line.Flag("seg-gfc") || table));
  g_SegGfc = line.Flag("seg-gfc");
  g_Pmap = line.Flag("pmap") || line.Flag("pmap-float64") ||
           line.Given("pmap-units") || line.Given("pmap-label");
  g_PmapFloat64 = line.Flag("pmap-float64");
  // Supplies the library's default units and label, so both settings hold usable texts even when
  // neither option, or no parametric map at all, was asked for.
  dcmlib::PmapOptions described;
  std::strcpy(g_SegTable, table ? table : "");
  std::strcpy(g_PmapUnits, line.Given("pmap-units") ? line.Text("pmap-units")
                                                    : described.units.c_str());
  std::strcpy(g_PmapLabel, line.Given("pmap-label") ? line.Text("pmap-label")
                                                    : described.label.c_str());

  if (const char* v = line.Text("send")) std::strcpy(g_SendTo, v);
  // Without the option the buffer keeps its start value, SLICEGRAFT, or whatever an earlier parse
  // left in it.
  if (const char* v = line.Text("calling-aet")) std::strcpy(g_CallingAET, v);
  g_SendTimeout = static_cast<int>(line.Whole("send-timeout", 30));
  g_SendOnly = line.Flag("send-only");
  // Called with or without the option, so a root from an earlier command line in the same process
  // does not carry over into this run's UIDs.
  dcmlib::SetUIDRoot(line.Given("uid-root") ? line.Text("uid-root") : "");
  status = cli::kExitOk;
  return true;
}
