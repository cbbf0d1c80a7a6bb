/*
 * Matches a command line or a resource file against registered options and keeps the values as
 * text. Each registration enters a name, a letter or both in parallel tables, with the index of a
 * value slot they share; parsing copies text into the slots, and flags are stored as "true".
 * Options have to be registered before the parse that should recognise them, and values are read
 * afterwards. Positional arguments are kept as indexes into the caller's argv, which must
 * therefore outlive their use. A failed allocation ends the process with status 1.
 */
#include "options/anyoption.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Grows one table from oldCap + 1 to newCap + 1 entries, filling the new
// entries with `fill`.  Returns false (table untouched) when the memory
// cannot be had.
template <typename T>
bool growTable(T*& table, int oldCap, int newCap, T fill) {
  // Capacities count one less than the entries held, and this guards the byte count of the larger
  // table against overflow.
  if (static_cast<size_t>(newCap) + 1 > SIZE_MAX / sizeof(T)) return false;
  // realloc leaves the old block valid on failure, so table is assigned only after the test. The
  // entries are moved as raw bytes, which limits T to plain types.
  void* grown =
      std::realloc(table, (static_cast<size_t>(newCap) + 1) * sizeof(T));
  if (grown == nullptr) return false;
  table = static_cast<T*>(grown);
  // The entry at oldCap already exists: growing from 10 to 20 fills 11 to 20.
  for (int i = oldCap + 1; i <= newCap; ++i) table[i] = fill;
  return true;
}

// cap is the highest index, not the count: a cap of 10 gives 11 entries and a cap of 0 gives one.
// The caller frees the table with std::free.
template <typename T>
T* newTable(int cap, T fill) {
  if (static_cast<size_t>(cap) + 1 > SIZE_MAX / sizeof(T)) return nullptr;
  T* table =
      static_cast<T*>(std::malloc((static_cast<size_t>(cap) + 1) * sizeof(T)));
  if (table != nullptr)
    for (int i = 0; i <= cap; ++i) table[i] = fill;
  return table;
}

// Twice the capacity, at least one entry; false when that no longer fits.
bool doubled(int cap, int& newCap) {
  // The bound keeps both the doubled value and the extra entry of each table within int.
  if (cap > (INT_MAX - 1) / 2) return false;
  // A capacity of 10 becomes 20; an empty table becomes 1, since doubling 0 would never grow it.
  newCap = cap > 0 ? cap * 2 : 1;
  return true;
}

// Uses fputs so that a '%' in an option name or a help line is printed as it stands.
void out(const char* text) { std::fputs(text, stdout); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

AnyOption::AnyOption() { init(10, 10); }

AnyOption::AnyOption(int capacity) { init(capacity, capacity); }

AnyOption::AnyOption(int longCap, int letterCap) { init(longCap, letterCap); }

AnyOption::~AnyOption() { cleanup(); }

// Overwrites the pointers without freeing them, so it suits only a fresh object. They are all set
// to null before alloc, so that cleanup can run after a partial allocation.
void AnyOption::init(int longCap, int letterCap) {
  argCount = 0;
  argVector = nullptr;
  resourceFile = nullptr;
  positionals = nullptr;
  positionalCount = 0;
  positionalLimit = 0;

  // A negative capacity makes no sense; it is taken as an empty table that
  // grows on the first registration.
  longCapacity = longCap > 0 ? longCap : 0;
  longNames = nullptr;
  longKinds = nullptr;
  longSlots = nullptr;
  longCount = 0;

  letterCapacity = letterCap > 0 ? letterCap : 0;
  letters = nullptr;
  letterKinds = nullptr;
  letterSlots = nullptr;
  letterCount = 0;

  slotValues = nullptr;
  slotCount = 0;

  helpLines = nullptr;
  helpCapacity = 3;
  helpCount = 0;

  argsGiven = false;
  fileGiven = false;
  tablesReady = false;
  posixMode = true;
  verboseMode = false;
  prefixChar = '-';
  longPrefix[0] = '-';
  longPrefix[1] = '-';
  longPrefix[2] = '\0';
  commentSetting = 0;
  delimiterSetting = '#';
  assignChar = '=';
  remarkChar = '#';
  pairChar = ':';
  lineEndChar = '\n';
  blankChar = ' ';
  endChar = '\0';
  // The value table is not created here: its size is known only once options are registered, so
  // valueStoreOK makes it on first use.
  valuesReady = false;
  usagePending = true;
  argsPresent = false;
  usageOnError = false;

  if (!alloc()) {
    cleanup();
    memoryError();
  }
}

// All tables are requested before any is tested. Those that failed are null, which std::free
// accepts when init cleans up.
bool AnyOption::alloc() {
  longNames = newTable<const char*>(longCapacity, nullptr);
  longKinds = newTable<int>(longCapacity, NoOption);
  longSlots = newTable<int>(longCapacity, -1);
  letters = newTable<char>(letterCapacity, '\0');
  letterKinds = newTable<int>(letterCapacity, NoOption);
  letterSlots = newTable<int>(letterCapacity, -1);
  helpLines = newTable<const char*>(helpCapacity, nullptr);
  if (!longNames || !longKinds || !longSlots || !letters || !letterKinds ||
      !letterSlots || !helpLines)
    return false;
  tablesReady = true;
  return true;
}

// Frees the tables and the copied values. Option names, help lines, argv and the resource file
// name belong to the caller and are left alone. The pointers are reset so that a second call does
// no harm.
void AnyOption::cleanup() {
  std::free(longNames);
  std::free(longKinds);
  std::free(longSlots);
  std::free(letters);
  std::free(letterKinds);
  std::free(letterSlots);
  std::free(helpLines);
  longNames = nullptr;
  longKinds = longSlots = letterKinds = letterSlots = nullptr;
  letters = nullptr;
  helpLines = nullptr;
  tablesReady = false;

  if (slotValues != nullptr) {
    // The strings have to go before the array that holds the only pointers to them.
    for (int i = 0; i < slotCount; ++i) std::free(slotValues[i]);
    std::free(slotValues);
    slotValues = nullptr;
  }
  valuesReady = false;
  std::free(positionals);
  positionals = nullptr;
}

// ---------------------------------------------------------------------------
// Fatal memory errors

void AnyOption::memoryError() {
  // This function does not return, and its callers depend on that: they use the allocated block
  // right after the null test.
  out("\nOPTIONS ERROR : Failed allocating memory\nExiting.\n");
  std::fflush(stdout);
  std::exit(1);
}

void AnyOption::addUsageError(const char* line) {
  out("\nOPTIONS ERROR : Failed allocating extra memory \n");
  out("While adding the usage/help  : \"");
  out(line ? line : "");
  out("\"\nExiting.\n\n");
  std::fflush(stdout);
  std::exit(1);
}

// Like memoryError it ends the process, so the growth functions need no way to report failure.
void AnyOption::addOptionError(const char* name) {
  out("\nOPTIONS ERROR : Failed allocating extra memory \n");
  out("While adding the option : \"");
  out(name ? name : "");
  out("\"\nExiting.\n\n");
  std::fflush(stdout);
  std::exit(1);
}

void AnyOption::addOptionError(char letter) {
  out("\nOPTIONS ERROR : Failed allocating extra memory \n");
  out("While adding the option: \"");
  std::fputc(letter, stdout);
  out("\"\nExiting.\n\n");
  std::fflush(stdout);
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Table growth

void AnyOption::doubleOptStorage(const char* adding) {
  // The three tables share one index and grow together. The capacity is raised only after all
  // three have grown; a failure in between exits, so uneven tables are not used.
  int newCap = 0;
  if (!doubled(longCapacity, newCap) ||
      !growTable<const char*>(longNames, longCapacity, newCap, nullptr) ||
      !growTable<int>(longKinds, longCapacity, newCap, NoOption) ||
      !growTable<int>(longSlots, longCapacity, newCap, -1))
    addOptionError(adding);
  longCapacity = newCap;
}

void AnyOption::doubleCharStorage(char adding) {
  int newCap = 0;
  if (!doubled(letterCapacity, newCap) ||
      !growTable<char>(letters, letterCapacity, newCap, '\0') ||
      !growTable<int>(letterKinds, letterCapacity, newCap, NoOption) ||
      !growTable<int>(letterSlots, letterCapacity, newCap, -1))
    addOptionError(adding);
  letterCapacity = newCap;
}

// Starts from a capacity of 3, so the fourth help line grows it to 6 and the seventh to 12.
void AnyOption::doubleUsageStorage(const char* adding) {
  int newCap = 0;
  if (!doubled(helpCapacity, newCap) ||
      !growTable<const char*>(helpLines, helpCapacity, newCap, nullptr))
    addUsageError(adding);
  helpCapacity = newCap;
}

// ---------------------------------------------------------------------------
// Settings

void AnyOption::setCommandPrefixChar(char c) { prefixChar = c; }

void AnyOption::setCommandLongPrefix(char* prefix) {
  // Only two characters are ever compared; a shorter prefix would match
  // against its own terminator, so it is refused.
  if (prefix == nullptr || prefix[0] == endChar || prefix[1] == endChar) return;
  longPrefix[0] = prefix[0];
  longPrefix[1] = prefix[1];
  longPrefix[2] = endChar;
  // Shortens the caller's own string to two characters as well, so it must be writable when it is
  // longer. A prefix of exactly two characters is not written to.
  if (prefix[2] != endChar) prefix[2] = endChar;
}

// Affects both registration and parsing: letters registered from now on are ignored, and a word
// with a single prefix character is read as a long name. It belongs before the options are
// registered.
void AnyOption::noPOSIX() { posixMode = false; }

bool AnyOption::POSIX() { return posixMode; }

void AnyOption::setVerbose() { verboseMode = true; }

void AnyOption::autoUsagePrint(bool on) { usageOnError = on; }

void AnyOption::setFileCommentChar(char c) { commentSetting = c; }

void AnyOption::setFileDelimiterChar(char c) { delimiterSetting = c; }

// ---------------------------------------------------------------------------
// Registration

void AnyOption::addOption(char letter, int kind) {
  // No entry is made, but the calling register function still hands out a slot, so a name
  // registered together with this letter keeps working.
  if (!posixMode) {
    printVerbose("Ignoring the option character \"");
    printVerbose(letter);
    printVerbose("\" ( POSIX options are turned off )");
    printVerbose();
    return;
  }
  if (letterCount >= letterCapacity) doubleCharStorage(letter);
  letters[letterCount] = letter;
  letterKinds[letterCount] = kind;
  // slotCount is the index of the slot about to be handed out; nextSlot advances it only after the
  // entries are made.
  letterSlots[letterCount] = slotCount;
  ++letterCount;
}

// Stores the pointer, not a copy, so the name has to stay valid as long as this object is used.
void AnyOption::addOption(const char* name, int kind) {
  // A missing name could never be matched or compared; it takes no entry.
  if (name == nullptr) return;
  if (longCount >= longCapacity) doubleOptStorage(name);
  longNames[longCount] = name;
  longKinds[longCount] = kind;
  longSlots[longCount] = slotCount;
  ++longCount;
}

// Hands out the next value slot.  Options registered after the value table
// was created get a slot in a grown table, so they work like the others.
void AnyOption::nextSlot(const char* name, char letter) {
  // addOptionError exits, so the second call is reached only when a letter was registered without
  // a name.
  if (slotCount == INT_MAX) {
    if (name != nullptr) addOptionError(name);
    addOptionError(letter);
  }
  // With three slots the value table covers 0 to 2, and this extends it to index 3 with a null,
  // meaning not given. Before the table exists, counting the slot is enough.
  if (valuesReady) {
    if (!growTable<char*>(slotValues, slotCount - 1, slotCount, nullptr)) {
      if (name != nullptr) addOptionError(name);
      addOptionError(letter);
    }
  }
  ++slotCount;
}

// Each registration hands out one value slot; the form with a name and a
// letter gives both entries the same slot.
void AnyOption::registerLetter(char letter, int kind) {
  // The entry has to come before nextSlot, because it records the slot number that nextSlot then
  // moves past.
  addOption(letter, kind);
  nextSlot(nullptr, letter);
}

void AnyOption::registerName(const char* name, int kind) {
  addOption(name, kind);
  nextSlot(name, 0);
}

// Both entries are made before the slot count moves on, so a value given as the letter can be read
// back by name and the other way round.
void AnyOption::registerBoth(const char* name, char letter, int kind) {
  addOption(name, kind);
  addOption(letter, kind);
  nextSlot(name, letter);
}

// The kind decides which source may set an option: the plain kinds accept both sources, the
// command kinds only the command line and the file kinds only the resource file. setValue and
// getValue do not look at the kind.
void AnyOption::setOption(char letter) { registerLetter(letter, ValueOption); }
void AnyOption::setOption(const char* name) { registerName(name, ValueOption); }
void AnyOption::setOption(const char* name, char letter) {
  registerBoth(name, letter, ValueOption);
}

void AnyOption::setCommandOption(char letter) {
  registerLetter(letter, CommandValueOption);
}
void AnyOption::setCommandOption(const char* name) {
  registerName(name, CommandValueOption);
}
void AnyOption::setCommandOption(const char* name, char letter) {
  registerBoth(name, letter, CommandValueOption);
}

void AnyOption::setFileOption(char letter) {
  registerLetter(letter, FileValueOption);
}
void AnyOption::setFileOption(const char* name) {
  registerName(name, FileValueOption);
}
void AnyOption::setFileOption(const char* name, char letter) {
  registerBoth(name, letter, FileValueOption);
}

// A flag takes no value of its own; being named on the command line or in the file is what stores
// "true".
void AnyOption::setFlag(char letter) { registerLetter(letter, FlagOption); }
void AnyOption::setFlag(const char* name) { registerName(name, FlagOption); }
void AnyOption::setFlag(const char* name, char letter) {
  registerBoth(name, letter, FlagOption);
}

void AnyOption::setCommandFlag(char letter) {
  registerLetter(letter, CommandFlagOption);
}
void AnyOption::setCommandFlag(const char* name) {
  registerName(name, CommandFlagOption);
}
void AnyOption::setCommandFlag(const char* name, char letter) {
  registerBoth(name, letter, CommandFlagOption);
}

void AnyOption::setFileFlag(char letter) {
  registerLetter(letter, FileFlagOption);
}
void AnyOption::setFileFlag(const char* name) {
  registerName(name, FileFlagOption);
}
void AnyOption::setFileFlag(const char* name, char letter) {
  registerBoth(name, letter, FileFlagOption);
}

// ---------------------------------------------------------------------------
// Usage text

void AnyOption::addUsage(const char* line) {
  // The line is kept by pointer, so it must outlive the printing. A null pointer is allowed and
  // prints as an empty line.
  if (helpCount >= helpCapacity) doubleUsageStorage(line);
  helpLines[helpCount] = line;
  ++helpCount;
}

// Prints once per object, so several mistakes in one parse do not repeat the whole usage text.
void AnyOption::printUsage() {
  if (!usagePending) return;
  usagePending = false;
  out("\n");
  for (int i = 0; i < helpCount; ++i) {
    if (helpLines[i] != nullptr) out(helpLines[i]);
    out("\n");
  }
  out("\n");
}

void AnyOption::printAutoUsage() {
  if (usageOnError) printUsage();
}

// ---------------------------------------------------------------------------
// Verbose output

void AnyOption::printVerbose(char* text) {
  // The cast selects the const overload; without it this function would call itself without end.
  printVerbose(static_cast<const char*>(text));
}

void AnyOption::printVerbose(const char* text) {
  if (verboseMode && text != nullptr) out(text);
}

void AnyOption::printVerbose(char c) {
  if (verboseMode) std::fputc(c, stdout);
}

void AnyOption::printVerbose() {
  if (verboseMode) out("\n");
}

// "Unknown command argument option : " and the first `length` characters
// of `text` (all of it when `length` is negative).
void AnyOption::reportUnknown(const char* text, int length) {
  if (!verboseMode) return;
  out("Unknown command argument option : ");
  // A partial name such as the one in "name=value" has no terminator at its end, hence fwrite with
  // a count.
  if (length < 0)
    out(text);
  else
    std::fwrite(text, 1, static_cast<size_t>(length), stdout);
  out("\n");
}

// ---------------------------------------------------------------------------
// Values

bool AnyOption::valueStoreOK() {
  // Creates the value table on first use. With no option registered it returns false, and then
  // parsing and the lookups stop at once.
  if (valuesReady) return true;
  if (slotCount <= 0) return false;
  // The helper adds one to its argument, so this gives exactly slotCount entries.
  slotValues = newTable<char*>(slotCount - 1, nullptr);
  if (slotValues == nullptr) memoryError();
  valuesReady = true;
  return true;
}

bool AnyOption::processOptions() { return valueStoreOK(); }

// Keeps its own copy, so the caller's buffer may go away after the call.
bool AnyOption::storeInSlot(int slot, const char* value) {
  if (slot < 0 || slot >= slotCount || value == nullptr) return false;
  size_t length = std::strlen(value);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) memoryError();
  std::memcpy(copy, value, length + 1);
  // The old string is freed only after the copy is made, so that passing a slot's own current
  // value back in still works.
  std::free(slotValues[slot]);
  slotValues[slot] = copy;
  return true;
}

// The first entry with this letter gets the value, whatever its kind; an unregistered letter gives
// false and is not added.
bool AnyOption::setValue(char letter, const char* value) {
  if (!valueStoreOK()) return false;
  for (int i = 0; i < letterCount; ++i)
    if (letters[i] == letter) return storeInSlot(letterSlots[i], value);
  return false;
}

bool AnyOption::setValue(const char* name, const char* value) {
  if (name == nullptr || !valueStoreOK()) return false;
  for (int i = 0; i < longCount; ++i)
    if (std::strcmp(longNames[i], name) == 0)
      return storeInSlot(longSlots[i], value);
  return false;
}

bool AnyOption::setFlagOn(char letter) { return setValue(letter, "true"); }

bool AnyOption::setFlagOn(const char* name) { return setValue(name, "true"); }

// Compares the exact text, so a value option that was given the word "true" also reads as a set
// flag.
bool AnyOption::findFlag(const char* text) {
  return text != nullptr && std::strcmp(text, "true") == 0;
}

// Returns the stored string itself, or null when nothing was given. It stays valid until the
// option is set again or the object is destroyed, and it must not be freed by the caller.
char* AnyOption::getValue(char letter) {
  if (!valueStoreOK()) return nullptr;
  for (int i = 0; i < letterCount; ++i)
    if (letters[i] == letter) {
      int slot = letterSlots[i];
      return slot >= 0 && slot < slotCount ? slotValues[slot] : nullptr;
    }
  return nullptr;
}

char* AnyOption::getValue(const char* name) {
  if (name == nullptr || !valueStoreOK()) return nullptr;
  for (int i = 0; i < longCount; ++i)
    if (std::strcmp(longNames[i], name) == 0) {
      int slot = longSlots[i];
      return slot >= 0 && slot < slotCount ? slotValues[slot] : nullptr;
    }
  return nullptr;
}

bool AnyOption::getFlag(char letter) { return findFlag(getValue(letter)); }

bool AnyOption::getFlag(const char* name) { return findFlag(getValue(name)); }

// Counts the positional arguments kept by the last parse, not the words of the command line.
int AnyOption::getArgc() { return positionalCount; }

// The index runs over positional arguments only: for "prog -v a b", with v a flag, index 0 gives
// "a", which is word 2 of argv.
char* AnyOption::getArgv(int index) {
  if (index < 0 || index >= positionalCount || positionals == nullptr)
    return nullptr;
  // The list indexes the vector it was parsed from; a shorter vector
  // handed in since then must not be read past its end.
  int word = positionals[index];
  if (argVector == nullptr || word >= argCount) return nullptr;
  return argVector[word];
}

// True as soon as a word follows the program name, even when that word is a plain argument.
bool AnyOption::hasOptions() { return argsPresent; }

int AnyOption::getProblemCount() { return static_cast<int>(problems.size()); }

// The text belongs to the problem list, which the next parse clears.
const char* AnyOption::getProblem(int index) {
  if (index < 0 || index >= getProblemCount()) return nullptr;
  return problems[static_cast<size_t>(index)].c_str();
}

void AnyOption::noteProblem(const std::string& text) {
  problems.push_back(text);
}

// True when the first `length` characters of `name` (all when negative)
// are a registered long flag.
bool AnyOption::isLongFlag(const char* name, int length) {
  // Comparing n characters and then requiring the terminator makes this a whole-name match: "verb"
  // does not match a registered "verbose".
  size_t n = length < 0 ? std::strlen(name) : static_cast<size_t>(length);
  for (int i = 0; i < longCount; ++i)
    if (std::strncmp(longNames[i], name, n) == 0 && longNames[i][n] == endChar)
      return longKinds[i] == FlagOption || longKinds[i] == CommandFlagOption;
  return false;
}

bool AnyOption::CommandSet() { return argsGiven; }

bool AnyOption::FileSet() { return fileGiven; }

// ---------------------------------------------------------------------------
// Command line

void AnyOption::useCommandArgs(int argc, char** argv) {
  // Only the pointer is kept, and getArgv reads through it later, so the vector has to outlive the
  // parse.
  argCount = argc;
  argVector = argv;
  argsGiven = true;
  argsPresent = argc > 1;
}

void AnyOption::processCommandArgs(int argc, char** argv) {
  useCommandArgs(argc, argv);
  processCommandArgs();
}

void AnyOption::processCommandArgs(int maxArgs) {
  // The limit stays in force for later parses of this object until another one is given.
  positionalLimit = maxArgs;
  processCommandArgs();
}

void AnyOption::processCommandArgs(int argc, char** argv, int maxArgs) {
  positionalLimit = maxArgs;
  useCommandArgs(argc, argv);
  processCommandArgs();
}

// Gives the word after `index`, when there is one, to the long-name entry
// `longEntry` (when not negative) or to `letter` (when not the terminator),
// and moves `index` past it.
void AnyOption::takeNextWord(int& index, int longEntry, char letter) {
  // The next word is taken even when it starts with a prefix character, so "--file -x" gives the
  // value "-x". At the end of the line the option keeps its former value and a problem is noted
  // instead.
  if (index + 1 >= argCount || argVector[index + 1] == nullptr) {
    noteProblem(longEntry >= 0
                    ? std::string(longPrefix) + longNames[longEntry] +
                          " needs a value"
                    : std::string(1, prefixChar) + letter + " needs a value");
    return;
  }
  // The index is the caller's loop counter, so moving it keeps the value from being parsed again
  // as a word of its own.
  ++index;
  if (longEntry >= 0)
    setValue(longNames[longEntry], argVector[index]);
  else
    setValue(letter, argVector[index]);
}

void AnyOption::processCommandArgs() {
  if (!valueStoreOK() || !argsGiven || argVector == nullptr) return;

  // A limit of 0 means as many as there are words.  It is worked out per
  // parse so that a later parse of other arguments is not held to the
  // word count of an earlier one.
  int limit = positionalLimit == 0 ? argCount : positionalLimit;
  // A negative limit keeps no positional argument at all; the table size is held at 0 so that
  // newTable still gets a valid capacity.
  int room = limit > 0 ? limit : 0;

  // A new parse starts a new list of positional arguments and of problems;
  // option values from an earlier parse stay unless given again.
  problems.clear();
  std::free(positionals);
  positionals = nullptr;
  positionalCount = 0;
  positionals = newTable<int>(room, -1);
  if (positionals == nullptr) memoryError();

  // Word 0 is the program name.
  for (int i = 1; i < argCount; ++i) {
    const char* word = argVector[i];
    if (word == nullptr) continue;
    // The long prefix is tried first, because with the default settings "--name" also begins with
    // the single prefix character. An empty word matches neither test and counts as positional.
    if (word[0] != endChar && word[0] == longPrefix[0] &&
        word[1] == longPrefix[1]) {
      // The long prefix is always two characters. An entry of 0 or more means that the value is
      // still to come as the next word.
      int entry = parseGNU(word + 2);
      if (entry >= 0) takeNextWord(i, entry, endChar);
    } else if (word[0] != endChar && word[0] == prefixChar) {
      if (posixMode) {
        char letter = parsePOSIX(word + 1);
        if (letter != endChar) takeNextWord(i, -1, letter);
      } else {
        // Without POSIX letters "-name" means the same as the long form, so only one character is
        // skipped.
        int entry = parseGNU(word + 1);
        if (entry >= 0) takeNextWord(i, entry, endChar);
      }
    } else {
      if (positionalCount < limit) {
        positionals[positionalCount++] = i;
      } else {
        printVerbose("Ignoring extra argument: ");
        printVerbose(word);
        printVerbose();
        // An extra word is ignored input: the usage text may follow
        // it even without verbose reporting.
        printAutoUsage();
      }
      if (verboseMode) {
        reportUnknown(word, -1);
        printAutoUsage();
      }
    }
  }
}

// Letters of one word after the prefix.  Returns the letter whose value is
// the next word, or the terminator when nothing more is wanted.
char AnyOption::parsePOSIX(const char* text) {
  if (text[0] == endChar)
    noteProblem(std::string("unknown option ") + prefixChar);
  // Flags may be combined and the first value letter ends the word: with a as a flag and b taking
  // a value, "-abfile" sets a and gives b "file". matchChar switches the flags on itself.
  for (int i = 0; text[i] != endChar; ++i) {
    if (!matchChar(text[i])) continue;
    // Nothing is left in the word, so the caller has to fetch the value from the next one.
    if (text[i + 1] == endChar) return text[i];
    // Blanks and assignment characters before the value are skipped, so "-n5" and "-n=5" both
    // store "5".
    int j = i + 1;
    while (text[j] == blankChar || text[j] == assignChar) ++j;
    setValue(text[i], text + j);
    return endChar;
  }
  if (verboseMode) {
    reportUnknown(text, -1);
    printAutoUsage();
  }
  return endChar;
}

// True only when the letter needs a value. False covers both a flag, already switched on here, and
// an unknown letter, already noted as a problem.
bool AnyOption::matchChar(char letter) {
  for (int i = 0; i < letterCount; ++i) {
    if (letters[i] != letter) continue;
    switch (letterKinds[i]) {
      case ValueOption:
      case CommandValueOption:
        return true;
      case FlagOption:
      case CommandFlagOption:
        setFlagOn(letter);
        return false;
      // This leaves only the switch: a file-only entry does not count on the command line, and the
      // search goes on in case the letter is registered again with another kind.
      default:
        break;
    }
  }
  noteProblem(std::string("unknown option ") + prefixChar + letter);
  if (verboseMode) {
    out("Unknown command argument option : ");
    std::fputc(letter, stdout);
    out("\n");
  }
  printAutoUsage();
  return false;
}

// A long option after its prefix.  Returns the long-name entry whose value
// is the next word, or -1 when nothing more is wanted.
int AnyOption::parseGNU(const char* text) {
  const char* assign = std::strchr(text, assignChar);
  // Without an assignment character, or with one in first place, the whole text is looked up as a
  // name.
  if (assign == nullptr || assign == text) return matchOpt(text);
  const int length = static_cast<int>(assign - text);
  // For "size=5" the length is 4, so only "size" is matched and "5" becomes the value. A further
  // '=' stays part of the value, and "size=" stores an empty string.
  int entry = matchOpt(text, length);
  // matchOpt returns -1 for flags as well as for unknown names. It has already noted the unknown
  // ones, so this adds a problem only for a flag that was given a value.
  if (entry < 0 && isLongFlag(text, length))
    noteProblem(std::string(longPrefix) + std::string(text, length) +
                " takes no value");
  if (entry >= 0) {
    setValue(longNames[entry], assign + 1);
  } else if (verboseMode) {
    reportUnknown(text, -1);
    printAutoUsage();
  }
  // The value was part of this word, so the caller must not take the next one.
  return -1;
}

int AnyOption::matchOpt(const char* name) { return matchOpt(name, -1); }

// Matches the first `length` characters of `name` (all when negative) as a
// whole long name.
int AnyOption::matchOpt(const char* name, int length) {
  // Needs the same whole-name match as isLongFlag, since parseGNU passes a name that is not
  // terminated at its length.
  size_t n = length < 0 ? std::strlen(name) : static_cast<size_t>(length);
  for (int i = 0; i < longCount; ++i) {
    if (std::strncmp(longNames[i], name, n) != 0 || longNames[i][n] != endChar)
      continue;
    switch (longKinds[i]) {
      case ValueOption:
      case CommandValueOption:
        return i;
      case FlagOption:
      case CommandFlagOption:
        setFlagOn(longNames[i]);
        return -1;
      // File-only kinds are passed over, so unless a later entry matches, the name is reported as
      // unknown on the command line.
      default:
        break;
    }
  }
  noteProblem(std::string("unknown option ") + longPrefix +
              (length < 0 ? std::string(name) : std::string(name, n)));
  reportUnknown(name, length);
  printAutoUsage();
  return -1;
}

// ---------------------------------------------------------------------------
// Resource file

void AnyOption::useFiileName(const char* name) {
  // Keeps the pointer, so the name must stay valid until processFile has opened the file.
  resourceFile = name;
  fileGiven = true;
}

bool AnyOption::processFile(const char* name) {
  useFiileName(name);
  return processFile();
}

bool AnyOption::processFile() {
  // False also when no option is registered or no file name was given, not only when the file
  // cannot be read.
  if (!valueStoreOK() || !fileGiven) return false;
  // The buffer changes hands here: readFile allocates it and consumeFile frees it.
  return consumeFile(readFile());
}

char* AnyOption::readFile() { return readFile(resourceFile); }

char* AnyOption::readFile(const char* name) {
  if (name == nullptr) return nullptr;
  std::FILE* file = std::fopen(name, "r");
  if (file == nullptr) return nullptr;
  char* text = nullptr;
  long length = -1;
  // The size is found by seeking to the end, so a source that cannot seek leaves length at -1 and
  // gives null.
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  // Line lengths are counted in int: a file that large is refused.
  if (length >= 0 && length < INT_MAX && std::fseek(file, 0, SEEK_SET) == 0) {
    text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) {
      std::fclose(file);
      memoryError();
    }
    size_t got = std::fread(text, 1, static_cast<size_t>(length), file);
    if (std::ferror(file)) {
      std::free(text);
      text = nullptr;
    } else {
      // Uses the count actually read, which can be below the file length where text mode
      // translates line ends.
      text[got] = endChar;
    }
  }
  std::fclose(file);
  return text;
}

// Walks the text once without changing it; start marks the current line and length counts its
// characters. Takes ownership of the buffer.
bool AnyOption::consumeFile(char* text) {
  if (text == nullptr) return false;
  bool lineStart = true;
  char* start = nullptr;
  int length = 0;
  for (char* p = text; *p != endChar; ++p) {
    if (*p == lineEndChar) {
      // start is null for an empty line and for a remark, so both are skipped.
      if (start != nullptr) processLine(start, length);
      start = nullptr;
      lineStart = true;
    } else if (lineStart) {
      // The remark character counts only as the first character of a line; further along it is
      // ordinary text.
      if (*p != remarkChar) {
        start = p;
        length = 1;
      }
      lineStart = false;
    } else {
      ++length;
    }
  }
  std::free(text);
  return true;
}

void AnyOption::processLine(char* line, int length) {
  if (length <= 0) return;
  // Works on a copy because names and values are cut by writing terminators into the line, and the
  // line in the file buffer has no terminator of its own.
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) memoryError();
  std::memcpy(copy, line, static_cast<size_t>(length));
  copy[length] = endChar;

  // A pair needs at least one character on each side of the separator, so these lines can only be
  // a bare flag name.
  if (copy[0] == pairChar || copy[length - 1] == pairChar || length <= 2) {
    justValue(copy);
  } else {
    // Position length - 2 is left out of the search, and the character
    // before the ':' ends the name (lines read "name : value").
    int pair = -1;
    for (int i = 0; i <= length - 3; ++i)
      if (copy[i] == pairChar) {
        pair = i;
        break;
      }
    if (pair > 0) {
      // For "size : 5" the separator is at index 5; the blank at 4 becomes the terminator, leaving
      // "size" as the name and " 5" as the value, which valuePairs trims to "5".
      copy[pair - 1] = endChar;
      valuePairs(copy, copy + pair + 1);
    } else {
      justValue(copy);
    }
  }
  std::free(copy);
}

void AnyOption::valuePairs(char* name, char* value) {
  // The trailing blanks are cut from the name itself; the lookups still
  // start at its first character.
  if (std::strlen(chomp(name)) == 1) {
    // One character is looked up among the letters first; when no letter of a suitable kind
    // matches, it can still be a long name.
    for (int i = 0; i < letterCount; ++i)
      if (letters[i] == name[0] && (letterKinds[i] == ValueOption ||
                                    letterKinds[i] == FileValueOption)) {
        // setValue makes its own copy, which matters because processLine frees this buffer on
        // return.
        setValue(letters[i], chomp(value));
        return;
      }
  }
  for (int i = 0; i < longCount; ++i)
    if (std::strcmp(longNames[i], name) == 0 &&
        (longKinds[i] == ValueOption || longKinds[i] == FileValueOption)) {
      setValue(longNames[i], chomp(value));
      return;
    }
  // Unknown names in the file appear only in verbose output; they are not added to the problem
  // list as those of the command line are.
  printVerbose("Unknown option in resourcefile : ");
  printVerbose(name);
  printVerbose();
}

void AnyOption::justValue(char* name) {
  // A line without a value can only switch on a flag, so value options are not considered here,
  // just as valuePairs does not consider flags.
  if (std::strlen(chomp(name)) == 1) {
    for (int i = 0; i < letterCount; ++i)
      if (letters[i] == name[0] &&
          (letterKinds[i] == FlagOption || letterKinds[i] == FileFlagOption)) {
        setFlagOn(letters[i]);
        return;
      }
  }
  // The command-only kinds are left out, so a file cannot set an option reserved for the command
  // line.
  for (int i = 0; i < longCount; ++i)
    if (std::strcmp(longNames[i], name) == 0 &&
        (longKinds[i] == FlagOption || longKinds[i] == FileFlagOption)) {
      setFlagOn(longNames[i]);
      return;
    }
  printVerbose("Unknown option in resourcefile : ");
  printVerbose(name);
  printVerbose();
}

// Trims in place and returns a pointer into the same buffer, so the result must not be freed. "
// ab  " gives "ab" and a blank text gives an empty string; tabs are not removed.
char* AnyOption::chomp(char* text) {
  char* end = text + std::strlen(text);
  while (end > text && end[-1] == blankChar) --end;
  *end = endChar;
  char* first = text;
  while (*first == blankChar) ++first;
  return first;
}
