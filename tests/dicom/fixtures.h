// Shared helpers for the dcmlib tests: temporary folders and slices made
// from the sample DICOM files that python3-pydicom ships.
#ifndef TESTS_DICOM_FIXTURES_H
#define TESTS_DICOM_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "dicom/dcmlib.h"
#include "tests/common/testkit.h"

namespace fs = std::filesystem;

using testkit::TempDir;

inline std::string SampleFile(const std::string& name) {
  return testkit::PydicomSample(name);
}

// Attribute edits: a value to put, or nullptr to remove the attribute.
using Edits = std::map<DcmTagKey, const char*>;

inline void ApplyEdits(DcmDataset* dataset, const Edits& edits) {
  for (const auto& edit : edits) {
    if (edit.second == nullptr) {
      dataset->findAndDeleteElement(edit.first);
    } else {
      ASSERT_TRUE(
          dataset->putAndInsertString(edit.first, edit.second, OFTrue).good());
    }
  }
}

// A fully loaded sample file with edits applied, held in memory.
inline std::unique_ptr<DcmFileFormat> LoadSample(const std::string& sample,
                                                 const Edits& edits = {}) {
  auto dcm = std::make_unique<DcmFileFormat>();
  EXPECT_TRUE(dcm->loadFile(SampleFile(sample).c_str()).good()) << sample;
  dcm->loadAllDataIntoMemory();
  ApplyEdits(dcm->getDataset(), edits);
  return dcm;
}

// Writes a sample file with edits applied to path, in its own encoding.
inline void WriteSample(const std::string& path, const std::string& sample,
                        const Edits& edits = {}) {
  std::unique_ptr<DcmFileFormat> dcm = LoadSample(sample, edits);
  ASSERT_TRUE(dcm->saveFile(path.c_str(), EXS_Unknown).good()) << path;
}

inline std::string Text(DcmItem* item, const DcmTagKey& tag) {
  OFString value;
  if (item == nullptr || !item->findAndGetOFString(tag, value).good())
    return "";
  return value.c_str();
}

inline std::string FileBytes(const std::string& path) {
  return testkit::ReadFile(path);
}

inline void WriteText(const std::string& path, const std::string& text) {
  testkit::WriteFile(path, text);
}

#endif  // TESTS_DICOM_FIXTURES_H
