// AnyOption: a general command-line option parser.
//
// Options are registered by one letter, by a long name, or by both (sharing
// one value slot).  Each option is a flag or takes a value, and is valid on
// the command line and in a resource file, on the command line only, or in
// the resource file only.  The parser reads POSIX-style letter groups
// ("-xyo value", "-ovalue", "-o=value"), long options behind a two-character
// prefix ("--width 5", "--width=5") and positional arguments, keeps the
// program's usage text (printed at most once), and can read option values
// from a resource file of "name : value" and "flag" lines.
//
// All output goes to standard output.  Usage lines, long names, the argument
// vector and the resource file name are borrowed and must outlive the
// parser; value texts are copies owned by the parser.
#ifndef OPTIONS_ANYOPTION_H
#define OPTIONS_ANYOPTION_H

#include <string>
#include <vector>

class AnyOption {
 public:
  // Option kinds, one per registered letter or long-name entry.
  enum {
    NoOption = 0,
    ValueOption = 1,         // value, command line and resource file
    CommandValueOption = 2,  // value, command line only
    FileValueOption = 3,     // value, resource file only
    FlagOption = 4,          // flag, command line and resource file
    CommandFlagOption = 5,   // flag, command line only
    FileFlagOption = 6       // flag, resource file only
  };

  AnyOption();
  AnyOption(int capacity);
  AnyOption(int longCapacity, int letterCapacity);
  ~AnyOption();

  // The parser owns raw tables and value copies: it is not copyable.
  AnyOption(const AnyOption&) = delete;
  AnyOption& operator=(const AnyOption&) = delete;

  // Settings.
  void setCommandPrefixChar(char c);
  // The long prefix is the first two characters of `prefix`; a longer text
  // is cut after its second character.  A prefix of fewer than two
  // characters is refused and the current prefix stays.
  void setCommandLongPrefix(char* prefix);
  void noPOSIX();
  bool POSIX();
  void setVerbose();
  void autoUsagePrint(bool on);
  void setFileCommentChar(char c);
  void setFileDelimiterChar(char c);

  // Registration: every call hands out one value slot.
  void setOption(char letter);
  void setOption(const char* name);
  void setOption(const char* name, char letter);
  void setCommandOption(char letter);
  void setCommandOption(const char* name);
  void setCommandOption(const char* name, char letter);
  void setFileOption(char letter);
  void setFileOption(const char* name);
  void setFileOption(const char* name, char letter);
  void setFlag(char letter);
  void setFlag(const char* name);
  void setFlag(const char* name, char letter);
  void setCommandFlag(char letter);
  void setCommandFlag(const char* name);
  void setCommandFlag(const char* name, char letter);
  void setFileFlag(char letter);
  void setFileFlag(const char* name);
  void setFileFlag(const char* name, char letter);

  // Usage text.
  void addUsage(const char* line);
  void printUsage();
  void printAutoUsage();

  // Arguments.
  void useCommandArgs(int argc, char** argv);
  void processCommandArgs();
  void processCommandArgs(int argc, char** argv);
  void processCommandArgs(int maxArgs);
  void processCommandArgs(int argc, char** argv, int maxArgs);
  bool processOptions();

  // Resource file.
  void useFiileName(const char* name);
  bool processFile();
  bool processFile(const char* name);

  // Results.
  char* getValue(char letter);
  char* getValue(const char* name);
  bool getFlag(char letter);
  bool getFlag(const char* name);
  int getArgc();
  char* getArgv(int index);
  bool hasOptions();
  bool CommandSet();
  bool FileSet();

  // What the last command-line parse could not use, in command-line order,
  // one text per word: "unknown option -k", "unknown option --foo",
  // "-o needs a value", "--quiet takes no value".  The parse itself goes
  // on as before (such input is ignored); a program that refuses it asks
  // here.
  int getProblemCount();
  const char* getProblem(int index);

 private:
  void init(int longCap, int letterCap);
  bool alloc();
  void cleanup();
  void doubleOptStorage(const char* adding);
  void doubleCharStorage(char adding);
  void doubleUsageStorage(const char* adding);
  void addOption(char letter, int kind);
  void addOption(const char* name, int kind);
  void nextSlot(const char* name, char letter);
  void registerLetter(char letter, int kind);
  void registerName(const char* name, int kind);
  void registerBoth(const char* name, char letter, int kind);
  bool valueStoreOK();

  char parsePOSIX(const char* text);
  int parseGNU(const char* text);
  bool matchChar(char letter);
  int matchOpt(const char* name);
  int matchOpt(const char* name, int length);
  void takeNextWord(int& index, int longEntry, char letter);

  bool setValue(char letter, const char* value);
  bool setValue(const char* name, const char* value);
  bool storeInSlot(int slot, const char* value);
  bool setFlagOn(char letter);
  bool setFlagOn(const char* name);
  bool findFlag(const char* text);

  void addUsageError(const char* line);
  void addOptionError(const char* name);
  void addOptionError(char letter);
  [[noreturn]] void memoryError();

  void printVerbose(char* text);
  void printVerbose(const char* text);
  void printVerbose(char c);
  void printVerbose();
  void reportUnknown(const char* text, int length);
  void noteProblem(const std::string& text);
  bool isLongFlag(const char* name, int length);

  char* readFile();
  char* readFile(const char* name);
  bool consumeFile(char* text);
  void processLine(char* line, int length);
  void valuePairs(char* name, char* value);
  void justValue(char* name);
  char* chomp(char* text);

  int argCount;
  char** argVector;
  const char* resourceFile;
  int* positionals;
  int positionalCount;
  int positionalLimit;

  int longCapacity;
  const char** longNames;
  int* longKinds;
  int* longSlots;
  int longCount;

  int letterCapacity;
  char* letters;
  int* letterKinds;
  int* letterSlots;
  int letterCount;

  char** slotValues;
  int slotCount;

  const char** helpLines;
  int helpCapacity;
  int helpCount;

  bool argsGiven;
  bool fileGiven;
  bool tablesReady;
  bool posixMode;
  bool verboseMode;
  char prefixChar;
  char longPrefix[3];
  char commentSetting;
  char delimiterSetting;
  char assignChar;
  char remarkChar;
  char pairChar;
  char lineEndChar;
  char blankChar;
  char endChar;
  bool valuesReady;
  bool usagePending;
  bool argsPresent;
  bool usageOnError;
  std::vector<std::string> problems;  // of the last command-line parse
};

#endif
