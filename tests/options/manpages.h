// The option tables of the three commands and their manual pages: the
// options section of docs/<command>.md, between the marker comments, is
// the rendering of the command's table.
#ifndef TESTS_OPTIONS_MANPAGES_H
#define TESTS_OPTIONS_MANPAGES_H

#include <string>

namespace cli {
struct Command;
}

namespace manpages {

constexpr const char* kBegin = "<!-- options:begin -->";
constexpr const char* kEnd = "<!-- options:end -->";

// The table of "slicegraft", "dcm2vol" or "gfc"; null for another name.
const cli::Command* CommandNamed(const std::string& name);

// `page` with its options section (what lies between the markers) made
// the rendering of `command`.  False, with `page` unchanged, when the page
// lacks the markers.
bool WithOptions(const cli::Command& command, std::string& page);

}  // namespace manpages

#endif
