/*
 * Holds one process-wide message sink, created on first use, which SetReport replaces and
 * LibraryReport returns by reference.
 */
#include "dicom/report.h"

#include <utility>

namespace dcmlib {

namespace {

Report& Sink() {
  static Report sink;
  return sink;
}

}  // namespace

void SetReport(Report report) { Sink() = std::move(report); }

const Report& LibraryReport() { return Sink(); }

}  // namespace dcmlib
