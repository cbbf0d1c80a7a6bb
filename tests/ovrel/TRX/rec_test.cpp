// Processing records: the layout each start function writes, appending,
// copying input records and the failure paths.
#include "ovrel/TRX/rec.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "ovrel/TRX/Getifh.h"
#include "tests/ovrel/TRX/trx_test_util.h"

namespace {

using RecTest = ScratchDir;

// Matches a ctime-style stamp followed by two spaces; callers append the user name pattern. The
// day is "[ 0-9][0-9]", so a single-digit day has to be padded with a space, as in " 5".
const char* const kTimeUser =
    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
    "[0-9]{4}  ";

// Looks up the effective user, not the login name or the environment. "UNKNOWN" stands in when the
// user id has no password entry, and the records are expected to show the same word.
std::string UserName() {
  const struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "UNKNOWN";
}

// regex_match has to consume the whole string, so extra text before or after the pattern, even a
// line end, makes the check fail.
bool Matches(const std::string& s, const std::string& re) {
  return std::regex_match(s, std::regex(re));
}

// Puts a backslash before each regex metacharacter, since "$&" in the replacement is the matched
// text: "a.b" becomes "a\.b". Paths, user names and machine texts need this before they join a
// pattern.
std::string Escaped(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(Rec, CatrecBeforeAnyRecordFails) {
  // A fresh process, so that no record has been started yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result travels as the exit code of the child process: -1 becomes 0, anything else 1. The
  // last argument is matched against the child's stderr.
  EXPECT_EXIT(std::exit(catrec("x.4dfp.img") == -1 ? 0 : 1),
              ::testing::ExitedWithCode(0),
              "^catrec: recfile not initialized\n$");
}

TEST(Rec, TimeUserAndMachineTexts) {
  char buf[REC_MAXTEXT];
  get_time_usr(buf);
  EXPECT_TRUE(Matches(buf, std::string(kTimeUser) + Escaped(UserName())))
      << buf;
  // Returns 1 on success. The text must be exactly four non-empty words separated by single
  // spaces.
  ASSERT_EQ(get_machine_info(buf), 1);
  EXPECT_TRUE(Matches(buf, "[^ ]+ [^ ]+ [^ ]+ [^ ]+")) << buf;
}

TEST_F(RecTest, StartrecOneLineFormAndTrailingRecExtensions) {
  char a0[] = "prog", a1[] = "-a", a2[] = "x";
  char* argv[] = {a0, a1, a2, nullptr};
  // Both trailing ".rec" endings are dropped and one is added back: "brain.rec.rec" gives the file
  // "brain.rec", while its first line names plain "brain".
  ASSERT_EQ(startrec(Path("brain.rec.rec").c_str(), 3, argv, "ident 1.2"), 0);
  const auto lines = Lines(ReadText(Path("brain.rec")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(Matches(lines[0], "rec " + Escaped(Path("brain")) + "  " +
                                    kTimeUser + Escaped(UserName())))
      << lines[0];
  // The one-line form writes a space after each argument, the last one included.
  EXPECT_EQ(lines[1], "prog -a x ");
  EXPECT_EQ(lines[2], "ident 1.2");
}

TEST_F(RecTest, StartrecOnePerLineForms) {
  char a0[] = "prog", a1[] = "-a", a2[] = "x";
  char* argv[] = {a0, a1, a2, nullptr};
  ASSERT_EQ(startrecl(Path("o.4dfp.img").c_str(), 3, argv, "id"), 0);
  // Only ".rec" endings are dropped from the name; an image extension stays, so "o.4dfp.img" is
  // recorded in "o.4dfp.img.rec".
  auto text = ReadText(Path("o.4dfp.img.rec"));
  // The first line changes with time and user, so it is cut off and the rest compared exactly.
  // Each argument has its own tab-indented line, and a tab and backslash continue every line but
  // the last.
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "\tprog\t\\\n\t-a\t\\\n\tx\nid\n");

  // A single argument is also the last one, so no continuation mark may appear.
  ASSERT_EQ(startrecl(Path("one").c_str(), 1, argv, "id"), 0);
  text = ReadText(Path("one.rec"));
  EXPECT_EQ(text.substr(text.find('\n') + 1), "\tprog\nid\n");
}

TEST_F(RecTest, MachineTextAndByteOrderLine) {
  char a0[] = "prog", a1[] = "in";
  char* argv[] = {a0, a1, nullptr};
  char machine[REC_MAXTEXT];
  ASSERT_EQ(get_machine_info(machine), 1);
  const std::string host = CPU_is_bigendian() ? "bigendian" : "littleendian";
  // The order letter counts in either case: 'b' and 'B' give big-endian, 'L' little-endian. A
  // letter that is neither, here 'z', falls back to the byte order of the host.
  const struct {
    bool perLine;
    char order;
    const char* tail;
    std::string word;
  } cases[] = {
      {false, 'b', "prog in \nid\n", "bigendian"},
      {false, 'L', "prog in \nid\n", "littleendian"},
      {true, 'B', "\tprog\t\\\n\tin\nid\n", "bigendian"},
      {true, 'z', "\tprog\t\\\n\tin\nid\n", host},
  };
  for (const auto& c : cases) {
    // All cases write to the same name, so each start has to replace the previous record. If it
    // appended, the exact comparison of the tail would fail from the second case on.
    const std::string out = Path("m");
    ASSERT_EQ(c.perLine ? startrecle(out.c_str(), 2, argv, "id", c.order)
                        : startrece(out.c_str(), 2, argv, "id", c.order),
              0);
    const std::string text = ReadText(out + ".rec");
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(Matches(first, "rec " + Escaped(out) + "  " + kTimeUser +
                                   Escaped(UserName()) + "@" +
                                   Escaped(machine)))
        << first;
    // The byte-order word is the last line, after the ident line; both layouts share this ending.
    EXPECT_EQ(text.substr(first.size() + 1), c.tail + c.word + "\n") << c.order;
  }
}

TEST_F(RecTest, AppendCopyAndClose) {
  char a0[] = "prog";
  char* argv[] = {a0, nullptr};
  // This makes out.rec the current record. The calls below take no output name and append to it
  // until endrec.
  ASSERT_EQ(startrec(Path("out").c_str(), 1, argv, "id"), 0);
  // printrec adds no line end of its own, so the next call has to supply it.
  EXPECT_EQ(printrec("free text, no line end"), 0);
  EXPECT_EQ(printrec("\n"), 0);

  // An input record with runs of empty lines, at its start too.
  WriteText(Path("in.4dfp.img.rec"), "\n\n\nrec in\n\n\n\nline\n\nend\n\n\n");
  testkit::CaptureStdout();
  // Each run of empty lines shrinks to one: the three line ends before "rec in" leave one empty
  // line, and so do the three empty lines after it.
  EXPECT_EQ(catrec(Path("in.4dfp.img").c_str()), 0);
  EXPECT_EQ(testkit::GetCapturedStdout(),
            "including: " + Path("in.4dfp.img.rec") + " in " + Path("out.rec") +
                "\n");
  // A name without an image extension is taken as it is.
  WriteText(Path("plain.txt"), "plain\n");
  testkit::CaptureStdout();
  EXPECT_EQ(catrec(Path("plain.txt").c_str()), 0);
  testkit::GetCapturedStdout();
  // A missing input record is noted in the record; so is one that is no
  // regular file (a FIFO without a writer must not block the copy).
  EXPECT_EQ(catrec(Path("gone.conc").c_str()), 1);
  ASSERT_EQ(mkfifo(Path("pipe.img.rec").c_str(), 0600), 0);
  EXPECT_EQ(catrec(Path("pipe.img").c_str()), 1);
  EXPECT_EQ(endrec(), 0);

  const std::string text = ReadText(Path("out.rec"));
  // Skips the 4 characters of "\nid\n", leaving only what was appended after the start.
  const std::string body = text.substr(text.find("\nid\n") + 4);
  const std::string head =
      "free text, no line end\n\nrec in\n\nline\n\nend\n\nplain\n" +
      Path("gone.conc.rec") + " not found\n" + Path("pipe.img.rec") +
      " is not a regular file\n";
  // Must be an ASSERT: substr below throws if the body is shorter than head.
  ASSERT_EQ(body.substr(0, head.size()), head);
  EXPECT_TRUE(
      Matches(body.substr(head.size()),
              "endrec " + std::string(kTimeUser) + Escaped(UserName()) + "\n"));
}

TEST_F(RecTest, FailedStartMakesLaterAppendsFail) {
  char a0[] = "prog";
  char* argv[] = {a0, nullptr};
  testkit::CaptureStderr();
  // The folder "nodir" does not exist, so the record cannot be created.
  EXPECT_EQ(startrece(Path("nodir/x").c_str(), 1, argv, "id", 'b'), -1);
  EXPECT_EQ(printrec("t"), -1);
  EXPECT_EQ(endrec(), -1);
  EXPECT_EQ(catrec(Path("y.img").c_str()), -1);
  // The whole stderr text is compared, which fixes one message per call, in call order. printrec
  // still names the failed file, while catrec reports that no record was started.
  EXPECT_EQ(testkit::GetCapturedStderr(),
            "startrece: " + Path("nodir/x.rec") +
                " write error\n"
                "printrec: " +
                Path("nodir/x.rec") +
                " write error\n"
                "endrec: recfile write error\n"
                "catrec: recfile not initialized\n");
}

TEST_F(RecTest, OverLongNamesAreRefusedAndLongCommandLinesKeptWhole) {
  char a0[] = "prog";
  std::string longArg(3000, 'a');
  char* argv[] = {a0, &longArg[0], nullptr};
  ASSERT_EQ(startrec(Path("ok").c_str(), 2, argv, "id"), 0);
  EXPECT_EQ(Lines(ReadText(Path("ok.rec")))[1], "prog " + longArg + " ");

  const std::string name = Path(std::string(1100, 'n'));
  testkit::CaptureStderr();
  EXPECT_EQ(startrecl(name.c_str(), 2, argv, "id"), -1);
  // The earlier record is no longer the current one.
  EXPECT_EQ(printrec("t"), -1);
  const std::string err = testkit::GetCapturedStderr();
  EXPECT_NE(err.find("startrecl: " + name + ".rec filename too long\n"),
            std::string::npos);
  // No line of ok.rec starts with "t" by itself, so finding one would mean that the refused append
  // had landed in the earlier record.
  EXPECT_EQ(ReadText(Path("ok.rec")).find("\nt"), std::string::npos);
}

}  // namespace
