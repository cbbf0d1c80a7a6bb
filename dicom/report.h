// dcmlib: where the library's progress lines and notes go.  A command hands
// in its report channel; without one the library prints them itself, in
// the forms its loaders and assembly have always printed.
#pragma once

#include <functional>
#include <string>

#include "options/report.h"

namespace dcmlib {

// A sink for messages of each kind.
using Report = std::function<void(cli::Kind, const std::string&)>;

// The sink of the library's own progress and notes (null: none).
void SetReport(Report report);
const Report& LibraryReport();

}  // namespace dcmlib
