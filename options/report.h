// The report channel of a command: every error, warning, note, progress
// line and the closing summary of slicegraft, dcm2vol and gfc go through
// it, so that the three print them alike.
//
//  - Errors ("Error: <text>"), warnings ("Warning: <text>"), notes and
//    progress go to standard error; the closing summary to standard output.
//  - Every message is a line of its own and ends with a line end.  A
//    progress line begins with a carriage return and stays open, so that
//    the next progress line overwrites it; any other message ends it first.
//  - Quiet (-q) drops progress and notes, never errors, warnings or the
//    summary.
//  - Control characters in a text (a file name or a value read from input)
//    are shown escaped ("\r", "\x1b"), so that no input can move the cursor
//    or forge a line; a line end followed by two blanks, the form in which
//    a message lists further items, stays a line end.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

enum class Kind { kError, kWarning, kNote, kProgress, kSummary };

// Quiet: no progress lines and no notes.
void SetQuiet(bool quiet);
bool Quiet();

// Prints one message of that kind.
void Report(Kind kind, const std::string& text);

inline void Error(const std::string& text) { Report(Kind::kError, text); }
inline void Warning(const std::string& text) { Report(Kind::kWarning, text); }
inline void Note(const std::string& text) { Report(Kind::kNote, text); }
inline void Progress(const std::string& text) { Report(Kind::kProgress, text); }
inline void Summary(const std::string& text) { Report(Kind::kSummary, text); }

// Ends an open progress line, if any.
void EndProgress();

// The text with its control characters escaped (see above).
std::string Escaped(const std::string& text);

// The summary's stream (standard output unless set): a command whose
// library prints its progress on standard output hides that with -q by
// giving the summary a stream of its own.
void SetSummaryStream(FILE* stream);

}  // namespace cli
