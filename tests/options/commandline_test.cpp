// The command layer: numbers read whole, the refusals and answers of a
// command line, the help and the manual page rendered from the table.
#include "options/commandline.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "options/report.h"
#include "tests/common/testkit.h"

namespace {

// Each text is read against the range of a 32-bit int, although the result is a long long.
// 2147483647 therefore passes and 2147483648 is refused by the range, while the text of nines does
// not fit a long long either.
TEST(CommandLine, WholeNumbersAreReadWhole) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  const Case cases[] = {
      {"4095", true, 4095},
      {"+7", true, 7},
      {"-3", true, -3},
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"1e3", false, 0},
      {"65535x", false, 0},
      {"12abc", false, 0},
      {" 7", false, 0},
      {"7 ", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"0x10", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // No case has -99 as its value, so a refused text that still wrote its result would show in
    // the second check.
    long long v = -99;
    EXPECT_EQ(cli::ReadWholeNumber(c.text, -2147483648LL, 2147483647LL, v),
              c.ok)
        << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
  }
  long long v = 0;
  EXPECT_FALSE(cli::ReadWholeNumber(nullptr, 0, 1, v));
}

// The range is 0 to 1 for every case: "1.5" and "-0.1" are well-formed numbers refused for their
// size, while "0,5" must be refused even where the comma is the decimal sign.
TEST(CommandLine, RealNumbersAreReadWholeInAnyLocale) {
  // A locale with a decimal comma must not change what is read.
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"0.01", true, 0.01}, {"1e-3", true, 0.001}, {"+.5", true, 0.5},
      {"1", true, 1},       {"0,5", false, 0},     {"nan", false, 0},
      {"inf", false, 0},    {"0.5x", false, 0},    {" 0.5", false, 0},
      {"", false, 0},       {"1.5", false, 0},     {"-0.1", false, 0},
      {"0x1p-2", false, 0}, {"1e999", false, 0},
  };
  for (const Case& c : cases) {
    double v = -99;
    EXPECT_EQ(cli::ReadRealNumber(c.text, 0, 1, v), c.ok) << c.text;
    // The comparison is exact, so the reader must give the same double as the literal in the
    // table.
    EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
  }
  // The numeric locale belongs to the whole process. It is put back so that later tests read and
  // print with a decimal point; where the German locale is not installed nothing was changed.
  if (comma) std::setlocale(LC_NUMERIC, "C");
}

// A command with one option of each kind, a dependency and a usage text
// of its own left out (the usual refusal of too few arguments).
cli::Command TestCommand() {
  // A null name makes an option known by its letter alone, and a letter of 0 makes it known by its
  // long name alone. The tests look values up by long name where there is one, otherwise by
  // letter.
  cli::Command c;
  c.program = "prog";
  c.synopsis = "prog [options] <a> <b>";
  c.about = "prog: reads a and writes b.";
  c.arguments = {{"<a>", "what is read"}, {"<b>", "what is written"}};
  c.groups = {
      {"Values",
       {cli::Whole(nullptr, 'n', "<int>", 1, 10, "a count"),
        cli::Real("ratio", 'r', "<x>", 0, 1, "a ratio"),
        cli::Text(nullptr, 't', "<text>", "a short <text>").MaxLength(4),
        cli::Flag(nullptr, 'x', "a flag")}},
      {"Sending",
       {cli::Text("node", 0, "<AET@host:port>", "where to send"),
        cli::Text("aet", 0, "<AET>", "our title").Needs("node")}}};
  // With both limits at 2, one argument is too few and three are too many.
  c.minArgs = 2;
  c.maxArgs = 2;
  c.banner = "prog, built today";
  return c;
}

// `ok` tells whether the command may go on. A line answered by --help has `ok` false with status
// 0, a refused one has `ok` false with status 2.
struct Parsed {
  bool ok;
  int status;
  std::string out, err;
  cli::CommandLine line;
};

Parsed Read(const cli::Command& command,
            const std::vector<std::string>& words) {
  testkit::ArgV argv(words);
  Parsed r;
  testkit::Captured out(1), err(2);
  r.ok =
      cli::ReadCommandLine(command, argv.argc(), argv.argv(), r.line, r.status);
  // The banner may still sit in the stdio buffer; without the flush it would miss the capture and
  // come out later.
  std::fflush(stdout);
  r.out = out.Take();
  r.err = err.Take();
  // The quiet setting outlives the call, so a line with -q would otherwise silence the tests that
  // follow.
  cli::SetQuiet(false);
  return r;
}

const char kShortUsage[] =
    "Usage: prog [options] <a> <b>\nRun 'prog --help' for every option.\n";

TEST(CommandLine, RefusalsAndAnswers) {
  const cli::Command command = TestCommand();
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string problem;  // "" for a line that goes on or is answered
  };
  // "-n" takes its value from the next word or attached, as in "-n11". "12345" is one character
  // over the MaxLength(4) of -t, and --aet fails because TestCommand makes it depend on --node.
  const std::vector<Case> cases = {
      {{"a", "b"}, 0, ""},
      {{}, 2, "no argument given"},
      {{"a"}, 2, "too few arguments: 1 given, 2 needed"},
      {{"a", "b", "c"},
       2,
       "too many arguments: 'c' is one more than the 2 the command takes"},
      {{"--quiet=yes", "a", "b"}, 2, "--quiet takes no value"},
      {{"--foo", "a", "b"}, 2, "unknown option --foo"},
      {{"-k", "a", "b"}, 2, "unknown option -k"},
      {{"a", "b", "-n"}, 2, "-n needs a value"},
      {{"-n", "12x", "a", "b"},
       2,
       "-n takes a whole number from 1 to 10, not '12x'"},
      {{"-n11", "a", "b"}, 2, "-n takes a whole number from 1 to 10, not '11'"},
      {{"--ratio=1.5", "a", "b"},
       2,
       "--ratio takes a number from 0 to 1, not '1.5'"},
      {{"-t", "12345", "a", "b"},
       2,
       "The value of -t is longer than 4 characters"},
      {{"--aet", "X", "a", "b"}, 2, "--aet needs --node"},
      // A value from input is shown with its control characters escaped.
      {{"-n", "1\x1b[2J", "a", "b"},
       2,
       "-n takes a whole number from 1 to 10, not '1\\x1b[2J'"},
  };
  for (const Case& c : cases) {
    const Parsed r = Read(command, c.words);
    const std::string id = testing::PrintToString(c.words);
    EXPECT_EQ(r.status, c.status) << id;
    // In this table status 0 means the line goes on; answered lines, where `ok` is false despite
    // status 0, are checked further down.
    EXPECT_EQ(r.ok, c.status == 0) << id;
    // The banner goes to standard output for refused lines too, apart from the error text.
    EXPECT_EQ(r.out, "prog, built today\n") << id;
    EXPECT_EQ(r.err, c.problem.empty()
                         ? ""
                         : "Error: " + c.problem + "\n" + kShortUsage)
        << id;
  }
  // --help and --version are answered wherever they stand, also beside an
  // unknown option or with a value; the banner is not printed.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"--foo", "--help"},
                                             {"--help=x"},
                                             {"-xh", "a", "b", "c"}}) {
    // In "-xh" the h stands behind another letter and is still found, and the answer wins over the
    // three arguments, one more than the command takes.
    const Parsed r = Read(command, words);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, cli::HelpText(command));
    EXPECT_EQ(r.err, "");
  }
  const Parsed v = Read(command, {"a", "--version"});
  EXPECT_EQ(v.status, 0);
  // "prog 0.2.0" is exactly ten characters; what follows it on the line is left open.
  EXPECT_EQ(v.out.compare(0, 10, "prog 0.2.0"), 0) << v.out;
}

TEST(CommandLine, ValuesAsRead) {
  // The words cover each way to give a value: "-xn3" is the flag x followed by n with 3 attached,
  // "-t=ab" drops its equals sign, --node takes the next word and --aet= the rest of its own.
  const Parsed r =
      Read(TestCommand(), {"-xn3", "--ratio", "0.5", "-t=ab", "-q", "--node",
                           "A@h:1", "--aet=B", "a", "b"});
  // Without a line that was read, the values below would mean nothing, so the test stops here.
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.line.Flag("x"));
  EXPECT_TRUE(r.line.Flag("quiet"));
  EXPECT_FALSE(r.line.Flag("help"));
  EXPECT_EQ(r.line.Whole("n", 0), 3);
  EXPECT_EQ(r.line.Real("ratio", 0), 0.5);
  // A name that the table does not hold gives the caller's default.
  EXPECT_EQ(r.line.Real("missing", 7), 7);
  EXPECT_STREQ(r.line.Text("t"), "ab");
  EXPECT_STREQ(r.line.Text("aet"), "B");
  EXPECT_EQ(r.line.Text("node") != nullptr, true);
  EXPECT_EQ(r.line.Arguments(), (std::vector<std::string>{"a", "b"}));
}

TEST(CommandLine, TooFewArgumentsPrintTheCommandsOwnUsage) {
  cli::Command command = TestCommand();
  // With a usage text of its own, the command answers on standard output after the banner, between
  // blank lines, and prints no error; the status is still 2.
  command.usage = {"prog: the old usage", "Usage: prog <a> <b>"};
  const Parsed r = Read(command, {"a"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.out,
      "prog, built today\n\nprog: the old usage\nUsage: prog <a> <b>\n\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, HelpAndManualPageListEveryOption) {
  const cli::Command command = TestCommand();
  const std::string help = cli::HelpText(command);
  // No line of the help may be longer than 79 characters.
  for (const std::string& line : testkit::Lines(help))
    EXPECT_LE(line.size(), 79u) << line;
  for (const char* shown :
       {"  -n <int>", "  -r, --ratio <x>", "  --node", "  --aet <AET>",
        "  -q, --quiet", "  -h, --help", "  --version", "  <a>  ", "Values:\n",
        "Sending:\n", "General:\n"})
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  // TestCommand declares no General group; the help adds it with -q, -h and --version, after the
  // declared groups.
  EXPECT_LT(help.find("Sending:"), help.find("General:"));
  // A long name column puts the text on the next line.
  EXPECT_NE(help.find("  --node <AET@host:port>\n" + std::string(22, ' ') +
                      "where to send\n"),
            std::string::npos)
      << help;

  const std::string page = cli::OptionsMarkdown(command);
  // Position 0 means that the page opens with the table of arguments, ahead of the option groups.
  EXPECT_EQ(page.find("| argument | what it is |\n|---|---|\n"
                      "| `<a>` | what is read |\n"),
            0u)
      << page;
  // In the entry of -t the description's <text> comes out in backticks, since Markdown would
  // otherwise take it for an HTML tag.
  for (const char* entry :
       {"\n### Values\n\n| option | what it does |\n|---|---|\n"
        "| `-n <int>` | a count |\n",
        "| `-r`, `--ratio <x>` | a ratio |\n",
        "| `--aet <AET>` | our title |\n", "\n### General\n\n",
        "| `-t <text>` | a short `<text>` |\n", "| `-q`, `--quiet` | "})
    EXPECT_NE(page.find(entry), std::string::npos) << entry;
  EXPECT_LT(page.find("### Sending"), page.find("### General"));
}

}  // namespace
