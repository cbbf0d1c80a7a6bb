// Console configuration of one run: identification text, program name,
// first input root and the Analyze-only switch.
#pragma once

class ConsoleConfig {
 public:
  ConsoleConfig();

  // Second look at the command line: program name, the first word that is
  // not an option (cut to its root), the character after '@' and the
  // Analyze-only switch (an 'a' in a word that begins with '-').
  void ScanArgs(int argc, char** argv);

  // Copies name into root and cuts the copy at the last '.' of its last
  // path component; a '.' inside a folder name is kept, so "a.b/vol" stays
  // "a.b/vol" and "./vol" stays "./vol".  root must hold strlen(name) + 1.
  static void GetRoot(const char* name, char* root);

  bool m_bAnalyze;
  char m_szProgram[256];
  char m_szRoot[256];
  char m_cAt;
  char** m_argv;
  char m_szId[256];
  int m_argc;
};
