#include "slicegraft/consoleconfig.h"

#include <cstdio>
#include <cstring>

namespace {

// Copies at most size - 1 characters; program name and root only label
// messages, so cutting an over-long one is harmless.
void CopyCut(char* dst, const char* src, size_t size) {
  std::snprintf(dst, size, "%s", src);
}

}  // namespace

ConsoleConfig::ConsoleConfig()
    : m_bAnalyze(false),
      m_szProgram{},
      m_szRoot{},
      m_cAt(0),
      m_argv(nullptr),
      m_szId{},
      m_argc(0) {
  CopyCut(m_szId, "$Id: slicegraft/slicegraft, " __DATE__ ", " __TIME__,
          sizeof m_szId);
}

void ConsoleConfig::GetRoot(const char* name, char* root) {
  std::strcpy(root, name);
  char* slash = std::strrchr(root, '/');
  char* dot = std::strrchr(slash ? slash + 1 : root, '.');
  if (dot) *dot = '\0';
}

void ConsoleConfig::ScanArgs(int argc, char** argv) {
  m_argc = argc;
  m_argv = argv;
  if (argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    CopyCut(m_szProgram, slash ? slash + 1 : argv[0], sizeof m_szProgram);
  }
  bool rootTaken = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] == '-' && word[1] == '-') {
      // Long options are whole names: the 'a' of --rescale is no switch.
      continue;
    } else if (word[0] == '-') {
      for (const char* p = word; *p; ++p) {
        if (*p == 'a') m_bAnalyze = true;
        if (*p == '@') {
          m_cAt = p[1];
          break;
        }
      }
    } else if (!rootTaken) {
      char cut[sizeof m_szRoot];
      CopyCut(cut, word, sizeof cut);
      GetRoot(cut, m_szRoot);
      rootTaken = true;
    }
  }
}
