/*
 * Turns a message and its kind into output on one of two streams. Report first drops what quiet
 * suppresses, then escapes the text, then either rewrites the open progress line or closes it
 * through EndProgress and prints a full line. The flags and the summary stream are process-wide
 * state, so a setter affects only later messages.
 */
#include "options/report.h"

#include <cstdio>
#include <string>

namespace cli {

namespace {

bool s_quiet = false;
bool s_progressOpen = false;
// Null stands for stdout, resolved at each summary.
FILE* s_summary = nullptr;

}  // namespace

void SetQuiet(bool quiet) { s_quiet = quiet; }

bool Quiet() { return s_quiet; }

void SetSummaryStream(FILE* stream) { s_summary = stream; }

std::string Escaped(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, compare above 0x20 and pass
    // unchanged.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) {
      shown += static_cast<char>(c);
    } else if (c == '\n' && text.compare(i + 1, 2, "  ") == 0) {
      shown += '\n';
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  return shown;
}

void EndProgress() {
  if (!s_progressOpen) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  s_progressOpen = false;
}

void Report(Kind kind, const std::string& text) {
  if (s_quiet && (kind == Kind::kNote || kind == Kind::kProgress)) return;
  const std::string shown = Escaped(text);
  if (kind == Kind::kProgress) {
    std::fprintf(stderr, "\r%s", shown.c_str());
    std::fflush(stderr);
    // Stays set until EndProgress writes the missing line end, which happens once however many
    // progress lines came before.
    s_progressOpen = true;
    return;
  }
  EndProgress();
  if (kind == Kind::kSummary) {
    FILE* out = s_summary ? s_summary : stdout;
    std::fprintf(out, "%s\n", shown.c_str());
    std::fflush(out);
    return;
  }
  // What went to standard output before stays before this line.
  std::fflush(stdout);
  const char* label = kind == Kind::kError     ? "Error: "
                      : kind == Kind::kWarning ? "Warning: "
                                               : "";
  std::fprintf(stderr, "%s%s\n", label, shown.c_str());
}

}  // namespace cli
