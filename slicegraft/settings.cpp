#include "slicegraft/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "options/anyoption.h"

char g_DCMSrc[kSettingLen];
char g_anSrc[kSettingLen];
char g_OutRoot[kSettingLen];
char g_SerInstUID[kSettingLen];
char g_PN[kSettingLen];
char g_SerDescr[kSettingLen];
char g_SerNum[kSettingLen];
int32_t g_Max = -1;
bool g_xFlip = false, g_yFlip = false, g_zFlip = false;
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

}  // namespace

void ResetSettings() {
  for (char* s :
       {g_DCMSrc, g_anSrc, g_OutRoot, g_SerInstUID, g_PN, g_SerDescr, g_SerNum})
    s[0] = '\0';
  g_Max = -1;
  g_xFlip = g_yFlip = g_zFlip = false;
  g_MsgBuf[0] = '\0';
}

void Msg(const char* text, int kind) {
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

bool GetArgs(int argc, char** argv) {
  AnyOption opt;
  for (const char* line : kUsage) opt.addUsage(line);
  for (char c : {'o', 'u', 's', 'n', 'p', 'd'}) opt.setOption(c);
  for (char c : {'x', 'y', 'z'}) opt.setFlag(c);
  opt.processCommandArgs(argc, argv);

  if (opt.getArgc() < 2) {
    opt.printUsage();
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

  std::strcpy(g_anSrc, opt.getArgv(1));
  std::strcpy(g_DCMSrc, opt.getArgv(0));
  if (opt.getFlag('x')) g_xFlip = true;
  if (opt.getFlag('y')) g_yFlip = true;
  if (opt.getFlag('z')) g_zFlip = true;
  for (const Text& t : texts)
    if (const char* v = opt.getValue(t.letter)) std::strcpy(t.setting, v);
  if (const char* v = opt.getValue('s')) g_Max = ToInt32(v);
  return true;
}
