// Tests of the AnyOption option parser: command lines, verbose reports,
// usage text, table growth, resource files and the fatal memory exits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "options/anyoption.h"
#include "tests/common/testkit.h"

namespace {

using Args = testkit::ArgV;

// Reads the positional words back through the public interface. A null entry turns into visible
// text, because building a std::string from a null pointer is undefined.
std::vector<std::string> positionals(AnyOption& opt) {
  std::vector<std::string> out;
  for (int i = 0; i < opt.getArgc(); ++i)
    out.push_back(opt.getArgv(i) ? opt.getArgv(i) : "<null>");
  return out;
}

std::string valueOr(const char* v, const char* none = "<none>") {
  return v ? std::string(v) : std::string(none);
}

// ---------------------------------------------------------------------------
// Letters: o takes a value, x and y are flags.

struct LetterCase {
  // The words of the command line, followed by what the parser should make of them.
  std::vector<std::string> words;
  const char* o;  // expected value of o, nullptr for none
  bool x;
  bool y;
  std::vector<std::string> pos;
};

// Every row runs on a fresh parser with the same three letters, so its result depends on its own
// words alone.
TEST(AnyOptionCommandLine, LetterOptionsAndPositionals) {
  // An option letter takes the rest of its word, or the next word if nothing is left: "-xyo out"
  // sets both flags and gives o the value out, while "-ox" makes x a value. The next word is taken
  // even if it is "-x". "-o=" counts as an empty value, so the a after it stays positional. "--"
  // does not end the options: an "-x" behind it still sets the flag.
  const std::vector<LetterCase> cases = {
      {{"a", "b"}, nullptr, false, false, {"a", "b"}},
      {{"-o", "out", "a"}, "out", false, false, {"a"}},
      {{"-oout", "a"}, "out", false, false, {"a"}},
      {{"-o=out", "a"}, "out", false, false, {"a"}},
      {{"-o= =out"}, "out", false, false, {}},
      {{"-o"}, nullptr, false, false, {}},
      {{"-o=", "a"}, "", false, false, {"a"}},
      {{"-xyo", "out"}, "out", true, true, {}},
      {{"-xoout"}, "out", true, false, {}},
      {{"-ox"}, "x", false, false, {}},
      {{"-o", "-x"}, "-x", false, false, {}},
      {{"-o", "a", "-o", "b"}, "b", false, false, {}},
      {{"-q", "a"}, nullptr, false, false, {"a"}},
      {{"-qx", "a"}, nullptr, true, false, {"a"}},
      {{"-", "a"}, nullptr, false, false, {"a"}},
      {{"--", "a"}, nullptr, false, false, {"a"}},
      {{"--", "-x"}, nullptr, true, false, {}},
      {{"a", "-x", "b"}, nullptr, true, false, {"a", "b"}},
      {{"--o", "v"}, nullptr, false, false, {"v"}},
      {{"-yx", "", "-o", ""}, "", true, true, {""}},
      {{"a", "-o", "b", "c"}, "b", false, false, {"a", "c"}},
  };
  for (const LetterCase& c : cases) {
    // The brackets show word boundaries and empty words in a failure message.
    std::string label;
    for (const std::string& w : c.words) label += "[" + w + "]";
    SCOPED_TRACE(label);
    AnyOption opt;
    opt.setOption('o');
    opt.setFlag('x');
    opt.setFlag('y');
    Args args(c.words);
    testkit::CaptureStdout();
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_EQ(testkit::GetCapturedStdout(), "");  // not verbose
    EXPECT_EQ(valueOr(opt.getValue('o')), valueOr(c.o));
    EXPECT_EQ(opt.getFlag('x'), c.x);
    EXPECT_EQ(opt.getFlag('y'), c.y);
    EXPECT_EQ(positionals(opt), c.pos);
    // The index just past the end and a negative one both give null instead of reading outside the
    // list.
    EXPECT_EQ(opt.getArgv(opt.getArgc()), nullptr);
    EXPECT_EQ(opt.getArgv(-1), nullptr);
    // A letter that was not registered has no value, even in the rows where "-q" was typed.
    EXPECT_EQ(opt.getValue('q'), nullptr);
  }
}

// A flag query on a value option compares with the text "true", so getFlag works on o here
// although o was registered with setOption.
TEST(AnyOptionCommandLine, ValueTrueReadsAsFlagAndStateQueries) {
  AnyOption opt;
  opt.setOption('o');
  EXPECT_FALSE(opt.CommandSet());
  EXPECT_FALSE(opt.hasOptions());
  Args args({"-o", "true"});
  opt.processCommandArgs(args.argc(), args.argv());
  EXPECT_TRUE(opt.getFlag('o'));
  EXPECT_TRUE(opt.CommandSet());
  EXPECT_TRUE(opt.hasOptions());
  EXPECT_FALSE(opt.FileSet());

  // Parsing an empty command line still counts as processed, but hasOptions stays false because
  // there were no words.
  AnyOption bare;
  bare.setFlag('x');
  Args none({});
  bare.processCommandArgs(none.argc(), none.argv());
  EXPECT_TRUE(bare.CommandSet());
  EXPECT_FALSE(bare.hasOptions());
}

// ---------------------------------------------------------------------------
// Long names, shared slots and the six kinds.

struct LongCase {
  std::vector<std::string> words;
  const char* width;
  const char* height;  // also read through the letter h
  bool all;
  bool c;
  std::vector<std::string> pos;
};

// The options cover every way of registering: for both sources, for the command line alone and for
// files alone, each as an option with a value and as a flag.
TEST(AnyOptionCommandLine, LongOptionsAndKinds) {
  // Names must match whole: neither "--widths" nor "--widt" finds width, and the 5 behind the
  // unknown "--widths" becomes positional. A value is split off at the first '=', so "--width=a=b"
  // gives "a=b". "--all=no" still sets the flag, since the text behind '=' is not interpreted.
  const std::vector<LongCase> cases = {
      {{"--width", "5"}, "5", nullptr, false, false, {}},
      {{"--width=5"}, "5", nullptr, false, false, {}},
      {{"--width=a=b"}, "a=b", nullptr, false, false, {}},
      {{"--width="}, "", nullptr, false, false, {}},
      {{"--width"}, nullptr, nullptr, false, false, {}},
      {{"--width", "--all"}, "--all", nullptr, false, false, {}},
      {{"--widths", "5"}, nullptr, nullptr, false, false, {"5"}},
      {{"--widt=5"}, nullptr, nullptr, false, false, {}},
      {{"--=5", "x"}, nullptr, nullptr, false, false, {"x"}},
      {{"-h", "7"}, nullptr, "7", false, false, {}},
      {{"--height", "7"}, nullptr, "7", false, false, {}},
      {{"--height", "1", "-h8"}, nullptr, "8", false, false, {}},
      {{"--all"}, nullptr, nullptr, true, false, {}},
      {{"--all=no"}, nullptr, nullptr, true, false, {}},
      {{"-c", "--cmd", "v"}, nullptr, nullptr, false, true, {}},
      // File-only options are not options on the command line.
      {{"--conf", "v", "-g", "w", "-f", "--quiet"},
       nullptr,
       nullptr,
       false,
       false,
       {"v", "w"}},
  };
  for (const LongCase& c : cases) {
    std::string label;
    for (const std::string& w : c.words) label += "[" + w + "]";
    SCOPED_TRACE(label);
    AnyOption opt;
    opt.setOption("width");
    // The letter and the long name share one slot: after "--height 1 -h8" both read 8.
    opt.setOption("height", 'h');
    opt.setFlag("all");
    opt.setCommandFlag('c');
    opt.setCommandOption("cmd");
    opt.setFileOption("conf");
    opt.setFileOption('g');
    opt.setFileFlag('f');
    opt.setFileFlag("quiet");
    Args args(c.words);
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_EQ(valueOr(opt.getValue("width")), valueOr(c.width));
    EXPECT_EQ(valueOr(opt.getValue("height")), valueOr(c.height));
    EXPECT_EQ(valueOr(opt.getValue('h')), valueOr(c.height));
    EXPECT_EQ(opt.getFlag("all"), c.all);
    EXPECT_EQ(opt.getFlag('c'), c.c);
    // Options for files alone are unknown on the command line, so the words after them, v and w,
    // are left as positionals.
    EXPECT_EQ(opt.getValue("conf"), nullptr);
    EXPECT_EQ(opt.getValue('g'), nullptr);
    EXPECT_FALSE(opt.getFlag('f'));
    EXPECT_FALSE(opt.getFlag("quiet"));
    EXPECT_EQ(positionals(opt), c.pos);
    // LongCase has no field for cmd, so its value is checked in the one row that gives it,
    // recognised by flag c.
    if (c.c) {
      EXPECT_STREQ(opt.getValue("cmd"), "v");
    }
  }
}

TEST(AnyOptionCommandLine, WithoutPosixLettersAreLongNamesBehindOnePrefix) {
  AnyOption opt;
  // Letters are turned off before anything is registered, because it is the registration calls
  // that drop them.
  opt.noPOSIX();
  EXPECT_FALSE(opt.POSIX());
  opt.setVerbose();
  testkit::CaptureStdout();
  opt.setOption('o');  // not registered, but its slot is used up
  // Registered after the ignored letter, width must still find its own value, which shows that the
  // used-up slot does no harm.
  opt.setOption("width");
  opt.setFlag("all", 'a');
  EXPECT_EQ(
      testkit::GetCapturedStdout(),
      "Ignoring the option character \"o\" ( POSIX options are turned off )\n"
      "Ignoring the option character \"a\" ( POSIX options are turned off )\n");

  // A single dash now introduces long names. The letter o is unknown, so x is not its value and
  // ends up as a positional.
  Args args({"-width", "5", "-all", "-o", "x"});
  testkit::CaptureStdout();
  opt.processCommandArgs(args.argc(), args.argv());
  // The report on the unknown "-o" is fetched and dropped; its wording is checked in the report
  // tests.
  testkit::GetCapturedStdout();
  EXPECT_STREQ(opt.getValue("width"), "5");
  EXPECT_TRUE(opt.getFlag("all"));
  EXPECT_EQ(opt.getValue('o'), nullptr);
  EXPECT_EQ(positionals(opt), std::vector<std::string>{"x"});
}

TEST(AnyOptionCommandLine, PrefixSettings) {
  AnyOption opt;
  opt.setOption("width");
  opt.setFlag('x');
  // The prefix for letters can be changed too, so "/x" sets the flag and "-x" becomes an ordinary
  // word.
  opt.setCommandPrefixChar('/');

  // The text has to be a writable array, because setCommandLongPrefix writes a terminator into it;
  // a string literal could not be passed.
  char prefix[] = "++more";
  opt.setCommandLongPrefix(prefix);
  EXPECT_STREQ(prefix, "++");  // the caller's text is cut after two characters

  // Shorter prefixes are refused: only two characters are ever compared.
  std::unique_ptr<char[]> one(new char[2]);
  // Two bytes hold exactly "+" and its terminator, so cutting this text after two characters as
  // well would write past the allocation.
  std::strcpy(one.get(), "+");
  opt.setCommandLongPrefix(one.get());
  char empty[] = "";
  opt.setCommandLongPrefix(empty);
  opt.setCommandLongPrefix(nullptr);

  // "++width" still works, so the three refused prefixes left "++" in force. The lone "+" is
  // shorter than the prefix and stays positional.
  Args args({"++width", "9", "/x", "-x", "--width", "+"});
  opt.processCommandArgs(args.argc(), args.argv());
  EXPECT_STREQ(opt.getValue("width"), "9");
  EXPECT_TRUE(opt.getFlag('x'));
  EXPECT_EQ(positionals(opt), (std::vector<std::string>{"-x", "--width", "+"}));
}

// The limit of 2 drops c, but option words do not count towards it and x is still set.
TEST(AnyOptionCommandLine, PositionalLimit) {
  AnyOption opt;
  opt.setFlag('x');
  Args args({"a", "-x", "b", "c"});
  opt.processCommandArgs(args.argc(), args.argv(), 2);
  EXPECT_EQ(positionals(opt), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(opt.getFlag('x'));

  AnyOption none;
  none.setFlag('x');
  none.useCommandArgs(args.argc(), args.argv());
  // With the words already handed over by useCommandArgs, the single argument is the limit. A
  // negative one keeps no positionals, while flags are still read.
  none.processCommandArgs(-3);
  EXPECT_EQ(none.getArgc(), 0);
  EXPECT_TRUE(none.getFlag('x'));
}

// Without a registered option the parser does not even collect positionals, and every query has to
// cope with tables that hold nothing.
TEST(AnyOptionCommandLine, NothingRegisteredParsesNothing) {
  AnyOption opt;
  Args args({"a", "-x", "--all"});
  opt.processCommandArgs(args.argc(), args.argv());
  EXPECT_EQ(opt.getArgc(), 0);
  EXPECT_EQ(opt.getArgv(0), nullptr);
  EXPECT_EQ(opt.getValue('x'), nullptr);
  EXPECT_EQ(opt.getValue("all"), nullptr);
  EXPECT_FALSE(opt.getFlag('x'));
  EXPECT_FALSE(opt.processOptions());
  EXPECT_FALSE(opt.processFile("does-not-matter"));
}

// The parser is reused on purpose: values stay until they are overwritten, while the positional
// list is rebuilt by each parse.
TEST(AnyOptionCommandLine, SecondParseAndLateRegistration) {
  AnyOption opt;
  opt.setOption('o');
  Args first({"-o", "1", "a"});
  opt.processCommandArgs(first.argc(), first.argv());
  EXPECT_EQ(positionals(opt), std::vector<std::string>{"a"});

  // Registered after the value table exists: it still gets its own slot.
  opt.setOption('p');
  opt.setFlag("late");
  // The new slot must start empty and must not show the value that o already has.
  EXPECT_EQ(opt.getValue('p'), nullptr);

  // A second parse starts a fresh positional list sized for its own words.
  Args second({"-p", "2", "b", "c", "d", "--late"});
  opt.processCommandArgs(second.argc(), second.argv());
  // The second command line does not mention o, so the value of the first remains.
  EXPECT_STREQ(opt.getValue('o'), "1");
  EXPECT_STREQ(opt.getValue('p'), "2");
  EXPECT_TRUE(opt.getFlag("late"));
  EXPECT_EQ(positionals(opt), (std::vector<std::string>{"b", "c", "d"}));

  // Handing in a shorter vector without parsing it must not let the old
  // positional list read past the new vector's end.
  Args shorter({"z"});
  opt.useCommandArgs(shorter.argc(), shorter.argv());
  // Index 2 was valid for b, c, d, but it lies outside the one-word vector now in use, so null is
  // the right answer.
  EXPECT_EQ(opt.getArgv(2), nullptr);
}

// ---------------------------------------------------------------------------
// Verbose reports and the usage text.

TEST(AnyOptionReports, VerboseReportTexts) {
  // Two letters and two long names are enough to send each kind of word through its own report.
  AnyOption opt;
  opt.setOption('o');
  opt.setFlag('x');
  opt.setFlag("all");
  opt.setOption("width");
  opt.addUsage("usage: prog");
  opt.setVerbose();
  Args args({"-q", "a", "--nope", "--all=1", "--nope=1", "-x", "-o", "v",
             "--width=3", "b"});
  testkit::CaptureStdout();
  // The limit of 1 keeps a and makes b the extra argument.
  opt.processCommandArgs(args.argc(), args.argv(), 1);
  // A report line does not mean that a word was refused: "-x" and "--all=1" are both listed and
  // both take effect, and a is listed although it is kept. Some words appear twice, such as q and
  // b. The exact order is part of the check.
  EXPECT_EQ(testkit::GetCapturedStdout(),
            "Unknown command argument option : q\n"
            "Unknown command argument option : q\n"
            "Unknown command argument option : a\n"
            "Unknown command argument option : nope\n"
            "Unknown command argument option : all=1\n"
            "Unknown command argument option : nope\n"
            "Unknown command argument option : nope=1\n"
            "Unknown command argument option : x\n"
            "Ignoring extra argument: b\n"
            "Unknown command argument option : b\n");
  // Verbose mode only adds text; the parse gives the same values as without it.
  EXPECT_STREQ(opt.getValue('o'), "v");
  EXPECT_STREQ(opt.getValue("width"), "3");
  EXPECT_TRUE(opt.getFlag("all"));
  EXPECT_EQ(positionals(opt), std::vector<std::string>{"a"});
}

// The first report for "-q" triggers the usage text. It is then marked as printed, so neither the
// later reports nor the explicit printUsage call repeat it.
TEST(AnyOptionReports, VerboseWithAutoUsagePrintsUsageOnceAfterFirstReport) {
  AnyOption opt;
  opt.setFlag('x');
  opt.addUsage("usage: prog [-x] file");
  opt.addUsage("  -x  flag");
  opt.setVerbose();
  opt.autoUsagePrint(true);
  Args args({"-q", "-x"});
  testkit::CaptureStdout();
  opt.processCommandArgs(args.argc(), args.argv());
  opt.printUsage();
  EXPECT_EQ(testkit::GetCapturedStdout(),
            "Unknown command argument option : q\n"
            "\nusage: prog [-x] file\n  -x  flag\n\n"
            "Unknown command argument option : q\n"
            "Unknown command argument option : x\n");
}

// Without verbose mode no reports appear, and the usage text alone tells the user that input was
// dropped.
TEST(AnyOptionReports, AutoUsageWithoutVerboseOnlyForIgnoredInput) {
  const std::string usage = "\nusage: prog\n\n";
  struct Case {
    std::vector<std::string> words;
    int limit;
    bool printed;
  };
  // Row one is fully understood and prints nothing; its limit of 0 does not treat a as surplus.
  // The other rows each contain something unusable, from an unknown letter to a bare "--" or a
  // second positional beyond the limit of 1.
  const std::vector<Case> cases = {
      {{"a", "-x", "--all", "-o=1"}, 0, false},
      {{"-q"}, 0, true},
      {{"--nope"}, 0, true},
      {{"--nope=1"}, 0, true},
      {{"--"}, 0, true},
      {{"a", "b"}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    AnyOption opt;
    opt.setFlag('x');
    opt.setFlag("all");
    opt.setOption('o');
    opt.addUsage("usage: prog");
    opt.autoUsagePrint(true);
    Args args(c.words);
    testkit::CaptureStdout();
    opt.processCommandArgs(args.argc(), args.argv(), c.limit);
    EXPECT_EQ(testkit::GetCapturedStdout(), c.printed ? usage : "");
  }
}

// The lines appear in the order they were added, with an empty line before and after the block.
TEST(AnyOptionReports, UsagePrintedOnceAndUsageTableGrows) {
  std::vector<std::string> lines;
  for (int i = 0; i < 13; ++i) lines.push_back("line " + std::to_string(i));
  AnyOption opt;
  std::string expected = "\n";
  for (const std::string& l : lines) {
    opt.addUsage(l.c_str());
    expected += l + "\n";
  }
  expected += "\n";
  testkit::CaptureStdout();
  // Four calls lead to one copy: the first printUsage sets the mark that printAutoUsage respects
  // as well.
  opt.printUsage();
  opt.printUsage();
  opt.autoUsagePrint(true);
  opt.printAutoUsage();
  EXPECT_EQ(testkit::GetCapturedStdout(), expected);

  AnyOption quiet;
  quiet.addUsage("x");
  testkit::CaptureStdout();
  quiet.printAutoUsage();  // auto usage is off by default
  EXPECT_EQ(testkit::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------
// Table growth: every registration survives growth of the letter and
// long-name tables, whatever the starting capacities.

TEST(AnyOptionTables, GrowthKeepsEveryEntry) {
  // The two capacities are the constructor's arguments for the starting table sizes, and count is
  // how many letters and how many long names are registered.
  struct Shape {
    int longCap;
    int letterCap;
    int count;
  };
  // Eleven entries go just past a capacity of 10. Capacities of 0 and -4 have no usable room at
  // all, so growth cannot simply double the starting size.
  for (Shape s : {Shape{10, 10, 11}, Shape{0, 0, 25}, Shape{1, 1, 40},
                  Shape{-4, -4, 5}}) {
    SCOPED_TRACE(std::to_string(s.longCap) + "/" + std::to_string(s.count));
    // The 10/10 shape goes through the constructor without arguments, the others pass their
    // capacities.
    std::unique_ptr<AnyOption> opt(s.longCap == s.letterCap && s.longCap == 10
                                       ? new AnyOption()
                                       : new AnyOption(s.longCap, s.letterCap));
    std::vector<std::string> names;
    std::vector<std::string> words;
    for (int i = 0; i < s.count; ++i)
      names.push_back("name" + std::to_string(i));
    for (int i = 0; i < s.count; ++i) {
      // With up to 40 entries the letters run from 'A' (65) to 'h' (104), passing through signs
      // such as '[' but not through '-' or '='.
      opt->setOption(static_cast<char>('A' + i));
      opt->setOption(names[i].c_str());
      // Each option gets a value of its own, L0 or N0 for the first pair, so an entry that moved
      // to the wrong slot during growth would show another's text.
      words.push_back(std::string("-") + static_cast<char>('A' + i) + "L" +
                      std::to_string(i));
      words.push_back("--" + names[i] + "=N" + std::to_string(i));
    }
    Args args(words);
    opt->processCommandArgs(args.argc(), args.argv());
    for (int i = 0; i < s.count; ++i) {
      EXPECT_EQ(valueOr(opt->getValue(static_cast<char>('A' + i))),
                "L" + std::to_string(i));
      EXPECT_EQ(valueOr(opt->getValue(names[i].c_str())),
                "N" + std::to_string(i));
    }
  }
  // With the constructor that takes one capacity, 26 flags outgrow 3 several times, and all are
  // then set by a single word.
  AnyOption single(3);
  for (char c = 'a'; c <= 'z'; ++c) single.setFlag(c);
  Args args({"-abcdefghijklmnopqrstuvwxyz"});
  single.processCommandArgs(args.argc(), args.argv());
  for (char c = 'a'; c <= 'z'; ++c) EXPECT_TRUE(single.getFlag(c)) << c;
}

// The letter o is registered as an option and again as a flag. The first entry decides, so "-o"
// still consumes v as its value and does not leave it as a positional.
TEST(AnyOptionTables, FirstEntryWinsForRepeatedRegistration) {
  AnyOption opt;
  opt.setOption('o');
  opt.setFlag('o');
  opt.setOption("name", 'n');
  Args args({"-o", "v", "-n", "w"});
  opt.processCommandArgs(args.argc(), args.argv());
  EXPECT_STREQ(opt.getValue('o'), "v");
  EXPECT_STREQ(opt.getValue("name"), "w");
}

// ---------------------------------------------------------------------------
// Resource files.

class AnyOptionFile : public testing::Test {
 protected:
  // Creates a private folder for each test. mkdtemp replaces the X characters in place, so it
  // needs a writable, terminated copy of the pattern.
  void SetUp() override {
    std::string pattern = testing::TempDir() + "anyoption_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    opt_.setOption("width");
    opt_.setFlag("debug");
    opt_.setFileOption('w');
    opt_.setFileFlag('q');
    opt_.setCommandOption("cmd");
    opt_.setCommandFlag("cflag");
    opt_.setFlag('x');
  }
  // rmdir removes empty folders only, so the files that write() recorded have to go first.
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  // Puts the text into a new file and returns its path. The number of files so far makes the name
  // unique within the folder, and binary mode keeps line ends such as "\r\n" as given.
  std::string write(const std::string& content) {
    std::string path = dir_ + "/rc" + std::to_string(files_.size());
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }

  // The folder, the files to delete and a parser with a mix of option kinds, shared by the tests
  // that do not build their own.
  std::string dir_;
  std::vector<std::string> files_;
  AnyOption opt_;
};

// Runs each small file through a verbose parser, so that both the values and the complaints about
// a line are fixed.
TEST_F(AnyOptionFile, LineRules) {
  struct Case {
    const char* text;
    const char* width;
    const char* w;
    bool debug;
    bool q;
    const char* report;  // verbose output
  };
  // The character in front of ':' is taken as a separator and dropped: "width : 100" gives width,
  // but "width:100" gives widt and is unknown. Blanks around a value are removed, a carriage
  // return is not. A last line without a newline is not read, and a '#' starts a comment only at
  // the beginning of a line. If a name comes twice, the later line wins.
  const std::vector<Case> cases = {
      {"width : 100\n", "100", nullptr, false, false, ""},
      {"width :   100   \n", "100", nullptr, false, false, ""},
      {"width : a # b : c\n", "a # b : c", nullptr, false, false, ""},
      {"w : 5\n", nullptr, "5", false, false, ""},
      {"wx: 5\n", nullptr, "5", false, false,
       ""},  // the character before ':' ends the name
      {"debug\n", nullptr, nullptr, true, false, ""},
      {"  debug  \n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile :   debug\n"},
      {"q\n", nullptr, nullptr, false, true, ""},
      {"# width : 7\n", nullptr, nullptr, false, false, ""},
      {"width:100\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile : widt\n"},
      {" width : 100\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile :  width\n"},
      {"width : 100", nullptr, nullptr, false, false, ""},
      {"width : 100\r\n", "100\r", nullptr, false, false, ""},
      {"width : 1\n\n\nwidth : 2\n", "2", nullptr, false, false, ""},
      {"debug : on\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile : debug\n"},
      {"width\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile : width\n"},
      {"w :5\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile : w :5\n"},
      {"width :\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile : width :\n"},
      {": 5\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile : : 5\n"},
      {"w:\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile : w:\n"},
      {"cmd : 3\ncflag\nx : 1\n", nullptr, nullptr, false, false,
       "Unknown option in resourcefile : cmd\n"
       "Unknown option in resourcefile : cflag\n"
       "Unknown option in resourcefile : x\n"},
      {"", nullptr, nullptr, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The case builds its own parser instead of using opt_, whose values would carry over from one
    // row to the next.
    AnyOption opt;
    opt.setOption("width");
    opt.setFlag("debug");
    opt.setFileOption('w');
    opt.setFileFlag('q');
    opt.setCommandOption("cmd");
    opt.setCommandFlag("cflag");
    opt.setFlag('x');
    opt.setVerbose();
    std::string path = write(c.text);
    testkit::CaptureStdout();
    // True means that the file could be read, not that its lines made sense: rows with unknown
    // options and the empty file return it too.
    EXPECT_TRUE(opt.processFile(path.c_str()));
    EXPECT_EQ(testkit::GetCapturedStdout(), c.report);
    EXPECT_TRUE(opt.FileSet());
    EXPECT_EQ(valueOr(opt.getValue("width")), valueOr(c.width));
    EXPECT_EQ(valueOr(opt.getValue('w')), valueOr(c.w));
    EXPECT_EQ(opt.getFlag("debug"), c.debug);
    EXPECT_EQ(opt.getFlag('q'), c.q);
    // Options for the command line alone stay unset when a file names them, and "x : 1" fails
    // because a flag takes no value in a file.
    EXPECT_EQ(opt.getValue("cmd"), nullptr);
    EXPECT_FALSE(opt.getFlag("cflag"));
    EXPECT_EQ(opt.getValue('x'), nullptr);
  }
}

// There is no fixed priority between file and command line: whichever is processed last overwrites
// the value, so 100 wins in the first half and 50 in the second.
TEST_F(AnyOptionFile, LaterSourceWins) {
  std::string path = write("width : 100\n");
  Args args({"--width", "50"});

  opt_.processCommandArgs(args.argc(), args.argv());
  EXPECT_TRUE(opt_.processFile(path.c_str()));
  EXPECT_STREQ(opt_.getValue("width"), "100");

  AnyOption before;
  before.setOption("width");
  // This call just hands over the name; the file is read by the processFile call without an
  // argument.
  before.useFiileName(path.c_str());
  EXPECT_TRUE(before.processFile());
  before.processCommandArgs(args.argc(), args.argv());
  EXPECT_STREQ(before.getValue("width"), "50");
}

TEST_F(AnyOptionFile, UnreadableFilesGiveFalseSilently) {
  // Verbose mode is on so that the empty output below means something: an unreadable file is
  // reported through the return value alone.
  opt_.setVerbose();
  testkit::CaptureStdout();
  EXPECT_FALSE(opt_.processFile((dir_ + "/missing").c_str()));
  // On Linux a folder can be opened for reading although its contents cannot be read as a file, so
  // a successful open is not enough.
  EXPECT_FALSE(opt_.processFile(dir_.c_str()));  // a folder
  EXPECT_EQ(testkit::GetCapturedStdout(), "");

  AnyOption noName;
  // An option must be registered, because a parser without any returns false before the missing
  // name matters.
  noName.setOption("width");
  EXPECT_FALSE(noName.processFile());  // no file name given
}

// ---------------------------------------------------------------------------
// Fatal memory errors: the address space is capped in the dying child so
// that the allocation fails for real.  Sanitizer runtimes reserve address
// space of their own and report failed allocations themselves, so these run
// in the plain build only.

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() \
  GTEST_SKIP() << "address space caps do not work under the sanitizer"
#else
// An expression without effect, so the macro can be followed by a semicolon like the skipping
// variant.
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// Lets the process map only `extra` bytes more than it has now, and sends
// standard output to standard error, where the death test reads it.
void capAddressSpace(size_t extra) {
  // Text still in the buffer has to leave through the old descriptor; after dup2 it would end up
  // in the output that the death test compares.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  // The first number in statm is the size of the process in pages. With 5000 pages of 4096 bytes
  // and an extra of 16 MiB the limit becomes 20480000 + 16777216 = 37257216 bytes.
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    // If the size cannot be read, the limit is extra alone; what is already mapped stays, and new
    // mappings fail even earlier.
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  size_t now =
      static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  rlimit lim{now + extra, now + extra};
  // The limit covers the whole process and its hard value is lowered as well, so it may be set
  // only in the child that EXPECT_EXIT starts.
  setrlimit(RLIMIT_AS, &lim);
}

// The letters that the growth test cycles through; its pattern "[a-j]" must match this set.
const char* const kTenLetters = "abcdefghij";

// A table of 100 million entries needs about 100 MB even at one byte each, far more than the 16
// MiB left. The exit code and the complete message are both compared.
TEST(AnyOptionDeathTest, ConstructionFailure) {
  SKIP_UNDER_SANITIZER();
  // The child inherits a copy of the output buffer, so text left in it would be written twice.
  std::fflush(stdout);
  EXPECT_EXIT(
      {
        capAddressSpace(16u << 20);
        AnyOption opt(100000000);
        opt.setFlag('x');
      },
      testing::ExitedWithCode(1),
      testing::Eq(std::string(
          "\nOPTIONS ERROR : Failed allocating memory\nExiting.\n")));
}

// Registering a letter again still adds an entry, so ten letters are enough to grow the table
// until an allocation fails. The loop count is just an upper bound; if it were reached, the child
// would not exit with code 1 and the test would fail. The letter in the message depends on where
// growth stops, hence the pattern.
TEST(AnyOptionDeathTest, LetterTableGrowthFailure) {
  SKIP_UNDER_SANITIZER();
  std::fflush(stdout);
  EXPECT_EXIT(
      {
        capAddressSpace(32u << 20);
        AnyOption* opt = new AnyOption(1, 1);
        for (long i = 0; i < 200000000L; ++i) opt->setFlag(kTenLetters[i % 10]);
      },
      testing::ExitedWithCode(1),
      testing::MatchesRegex(
          "\nOPTIONS ERROR : Failed allocating extra memory \n"
          "While adding the option: \"[a-j]\"\nExiting.\n\n"));
}

// The same name is added over and over, so the message is known in full and can be compared
// exactly.
TEST(AnyOptionDeathTest, LongNameTableGrowthFailure) {
  SKIP_UNDER_SANITIZER();
  std::fflush(stdout);
  EXPECT_EXIT(
      {
        capAddressSpace(32u << 20);
        AnyOption* opt = new AnyOption(1, 1);
        for (long i = 0; i < 200000000L; ++i) opt->setOption("width");
      },
      testing::ExitedWithCode(1),
      testing::Eq(
          std::string("\nOPTIONS ERROR : Failed allocating extra memory \n"
                      "While adding the option : \"width\"\nExiting.\n\n")));
}

// Usage lines sit in a table of their own with its own message, so its growth needs a separate
// test.
TEST(AnyOptionDeathTest, UsageTableGrowthFailure) {
  SKIP_UNDER_SANITIZER();
  std::fflush(stdout);
  EXPECT_EXIT(
      {
        capAddressSpace(32u << 20);
        AnyOption* opt = new AnyOption();
        for (long i = 0; i < 400000000L; ++i) opt->addUsage("usage line");
      },
      testing::ExitedWithCode(1),
      testing::Eq(std::string(
          "\nOPTIONS ERROR : Failed allocating extra memory \n"
          "While adding the usage/help  : \"usage line\"\nExiting.\n\n")));
}

}  // namespace

// ---------------------------------------------------------------------------
// What a parse could not use: listed in order, the parse itself unchanged.

TEST(AnyOptionCommandLine, ProblemsAreListedInOrder) {
  // Holds the words, the expected messages and the positionals, which must come out as if no
  // problem had occurred.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> problems;
    std::vector<std::string> pos;
  };
  // In "-xk" the x is accepted and k alone is reported. The message for "--bar=1" leaves out the
  // "=1". An option that needs a value is a problem only as the last word, since otherwise the
  // next word would be taken.
  const std::vector<Case> cases = {
      {{"-o", "out", "-x", "a", "--all", "--width=5"}, {}, {"a"}},
      {{"-q", "a", "-xk"}, {"unknown option -q", "unknown option -k"}, {"a"}},
      {{"--foo", "a", "--bar=1"},
       {"unknown option --foo", "unknown option --bar"},
       {"a"}},
      {{"-", "--", "a"}, {"unknown option -", "unknown option --"}, {"a"}},
      {{"a", "-o"}, {"-o needs a value"}, {"a"}},
      {{"a", "--width"}, {"--width needs a value"}, {"a"}},
      {{"--all=yes", "a"}, {"--all takes no value"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    AnyOption opt;
    opt.setOption('o');
    opt.setFlag('x');
    opt.setOption("width");
    opt.setFlag("all");
    Args a(c.words);
    // Problems are collected without verbose mode and without printing, which leaves it to the
    // caller to show them.
    testkit::Captured out(1);
    opt.processCommandArgs(a.argc(), a.argv());
    EXPECT_EQ(out.Take(), "");  // not verbose: nothing printed
    std::vector<std::string> problems;
    for (int i = 0; i < opt.getProblemCount(); ++i)
      problems.push_back(opt.getProblem(i));
    EXPECT_EQ(problems, c.problems);
    // The index just past the last problem gives null, also when the list is empty.
    EXPECT_EQ(opt.getProblem(opt.getProblemCount()), nullptr);
    EXPECT_EQ(positionals(opt), c.pos);
  }
}
