// The report channel: labels, line ends, progress lines, -q and escaped
// control characters.
#include "options/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/common/testkit.h"

namespace {

struct Streams {
  std::string out, err;
};

// Runs `report` with both streams captured, quiet or not.
template <typename F>
Streams Reported(bool quiet, F report) {
  // Both captures start before `report` runs, so its first message is recorded too.
  testkit::Captured out(1), err(2);
  cli::SetQuiet(quiet);
  report();
  // Ends a progress line that `report` left open, so that it cannot run into the next test's
  // output.
  cli::EndProgress();
  std::fflush(stdout);
  std::fflush(stderr);
  cli::SetQuiet(false);
  return {out.Take(), err.Take()};
}

// The order matters: one progress line follows another, then a warning and an error each arrive
// while a progress line is open.
void EveryKind() {
  cli::Note("Reading DICOM dir...");
  cli::Progress("Writing file 1 out of 2");
  cli::Progress("Writing file 2 out of 2");
  cli::Warning("a warning");
  cli::Progress("Sending file 1 out of 1");
  cli::Error("an error");
  cli::Summary("Done: 2 files");
}

TEST(Report, KindsStreamsAndLineEnds) {
  const Streams s = Reported(false, EveryKind);
  // A progress line starts with a carriage return and has no line end; the message after it
  // supplies the newline first.
  EXPECT_EQ(s.err,
            "Reading DICOM dir...\n"
            "\rWriting file 1 out of 2\rWriting file 2 out of 2\n"
            "Warning: a warning\n"
            "\rSending file 1 out of 1\n"
            "Error: an error\n");
  EXPECT_EQ(s.out, "Done: 2 files\n");
}

TEST(Report, QuietKeepsErrorsWarningsAndTheSummary) {
  const Streams s = Reported(true, EveryKind);
  EXPECT_EQ(s.err, "Warning: a warning\nError: an error\n");
  EXPECT_EQ(s.out, "Done: 2 files\n");
}

TEST(Report, ControlCharactersAreEscaped) {
  struct Case {
    std::string text, shown;
  };
  // A newline is escaped before "Error: forged" but kept before an indented item. The length 5
  // keeps the zero byte inside the string, and the bytes of the accented letter pass unchanged.
  const Case cases[] = {
      {"plain 100% text", "plain 100% text"},
      {"a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1b[2Jd\\x7f"},
      {"name\nError: forged", "name\\nError: forged"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      // A listed item stays on a line of its own.
      {"not stored:\n  a.dcm\n  b.dcm", "not stored:\n  a.dcm\n  b.dcm"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::Escaped(c.text), c.shown);
  const Streams s = Reported(false, [] { cli::Error("bad\x1b[31m.dcm"); });
  EXPECT_EQ(s.err, "Error: bad\\x1b[31m.dcm\n");
}

}  // namespace
