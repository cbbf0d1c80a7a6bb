// Slice keys, comparisons, keyed sorting and frame grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/dicom/fixtures.h"

namespace {

// Slices copied from one real MR header; each gets its own attributes.
class Slices {
 public:
  Slices()
      : base_(LoadSample("MR_small.dcm", {{DCM_SliceLocation, nullptr},
                                          {DCM_EchoNumbers, nullptr},
                                          {DCM_InstanceNumber, nullptr}})) {}
  ~Slices() {
    for (DcmFileFormat* slice : owned_) delete slice;
  }
  DcmFileFormat* Make(const Edits& edits) {
    DcmFileFormat* slice = new DcmFileFormat(*base_);
    ApplyEdits(slice->getDataset(), edits);
    owned_.push_back(slice);
    return slice;
  }

 private:
  std::unique_ptr<DcmFileFormat> base_;
  std::vector<DcmFileFormat*> owned_;
};

// Frames written as "1,2,3|4,5,6": the instance numbers of each frame in
// ascending order (the caller orders a frame's slices afterwards).
std::string Describe(std::vector<OvrelArray<DcmFileFormat*>>& frames) {
  std::string out;
  for (size_t f = 0; f < frames.size(); ++f) {
    if (f > 0) out += "|";
    std::vector<int> numbers;
    for (int k = 0; k < frames[f].GetSize(); ++k)
      numbers.push_back(dcmlib::GetInstanceNumber(frames[f][k]));
    std::sort(numbers.begin(), numbers.end());
    for (size_t k = 0; k < numbers.size(); ++k)
      out += (k > 0 ? "," : "") + std::to_string(numbers[k]);
  }
  return out;
}

TEST(SliceKeys, ReadAndCompareKeys) {
  Slices slices;
  DcmFileFormat* at35 = slices.Make({{DCM_SliceLocation, " 3.5"},
                                     {DCM_InstanceNumber, " 12 "},
                                     {DCM_EchoNumbers, "2\\3"}});
  DcmFileFormat* at2 =
      slices.Make({{DCM_SliceLocation, "2"}, {DCM_InstanceNumber, "x"}});
  DcmFileFormat* at7 =
      slices.Make({{DCM_SliceLocation, "7e0"}, {DCM_InstanceNumber, "-4"}});
  DcmFileFormat* nowhere = slices.Make({});
  DcmFileFormat* empty = new DcmFileFormat();  // no attributes at all
  DcmFileFormat* none = nullptr;

  EXPECT_DOUBLE_EQ(dcmlib::GetSliceLocation(at35), 3.5);
  EXPECT_DOUBLE_EQ(dcmlib::GetSliceLocation(nowhere), 0.0);
  EXPECT_EQ(dcmlib::GetInstanceNumber(at35), 12);
  EXPECT_EQ(dcmlib::GetInstanceNumber(at2), 0);
  EXPECT_EQ(dcmlib::GetInstanceNumber(at7), -4);
  EXPECT_EQ(dcmlib::GetInstanceNumber(none), 0);
  EXPECT_EQ(dcmlib::GetEchoNumber(at35), 2);
  EXPECT_EQ(dcmlib::GetEchoNumber(nowhere), 0);
  EXPECT_DOUBLE_EQ(dcmlib::ExtractFloat(at7->getDataset(), DCM_SliceLocation),
                   7.0);
  EXPECT_DOUBLE_EQ(dcmlib::ExtractFloat(at7->getDataset(), DCM_SliceThickness),
                   0.8);
  EXPECT_DOUBLE_EQ(dcmlib::ExtractFloat(at7->getDataset(), DCM_EchoNumbers),
                   0.0);
  EXPECT_DOUBLE_EQ(dcmlib::ExtractFloat(nullptr, DCM_SliceLocation), 0.0);

  EXPECT_EQ(dcmlib::CompareSliceLocations(at35, at2), 1);
  EXPECT_EQ(dcmlib::CompareSliceLocations(at35, at7), -1);
  EXPECT_EQ(dcmlib::CompareSliceLocations(at35, at35), 0);
  EXPECT_EQ(dcmlib::CompareSliceLocations(at35, nowhere), 0);
  EXPECT_EQ(dcmlib::CompareSliceLocations(empty, at35), 0);
  EXPECT_EQ(dcmlib::CompareInstanceNumbers(at7, at35), -1);
  EXPECT_EQ(dcmlib::CompareEchos(at35, at2), 1);

  // Predicates: an absent location counts as 0.0 instead of tying.
  EXPECT_TRUE(dcmlib::PreceedsSliceLocation(nowhere, at2));
  EXPECT_FALSE(dcmlib::PreceedsSliceLocation(at2, nowhere));
  EXPECT_TRUE(dcmlib::PreceedsInstanceNumber(at7, at2));
  EXPECT_TRUE(dcmlib::PreceedsEchoNumber(nowhere, at35));
  delete empty;
}

// DICOM numbers use '.' whatever decimal separator the process locale has.
TEST(SliceKeys, NumbersDoNotDependOnTheProcessLocale) {
  TempDir locales;
  if (!testkit::MakeLocale(locales.path(), "de_DE", "de_DE.UTF-8")) {
    GTEST_SKIP() << "localedef or the de_DE locale source is not available";
  }
  setenv("LOCPATH", locales.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  ASSERT_DOUBLE_EQ(std::strtod("1.5", nullptr), 1.0);  // the locale is in force

  Slices slices;
  DcmFileFormat* a = slices.Make({{DCM_SliceLocation, "1.5"}});
  DcmFileFormat* b = slices.Make({{DCM_SliceLocation, "1.25"}});
  const double location = dcmlib::GetSliceLocation(a);
  const int order = dcmlib::CompareSliceLocations(a, b);
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  EXPECT_DOUBLE_EQ(location, 1.5);
  EXPECT_EQ(order, 1);
}

struct FrameCase {
  const char* name;
  std::vector<const char*> locations;  // nullptr: attribute absent
  std::vector<const char*> echos;      // empty: no Echo Numbers at all
  int expectedCount;
  const char* expectedFrames;
};

TEST(ExtractFrames, GroupsByEchoOrByPassesOverThePositions) {
  const std::vector<FrameCase> cases = {
      {"passes up", {"0", "5", "10", "0", "5", "10"}, {}, 2, "1,2,3|4,5,6"},
      {"passes down", {"10", "5", "0", "10", "5", "0"}, {}, 2, "1,2,3|4,5,6"},
      {"repeated positions",
       {"0", "0", "5", "5", "10", "10"},
       {},
       3,
       "1,2|3,4|5,6"},
      {"two echoes",
       {"0", "0", "5", "5", "10", "10"},
       {"1", "2", "1", "2", "1", "2"},
       2,
       "1,3,5|2,4,6"},
      {"echo missing on some",
       {"0", "5", "10", "0", "5", "10"},
       {"1", "1", "1", nullptr, nullptr, nullptr},
       2,
       "4,5,6|1,2,3"},
      {"no locations", {nullptr, nullptr, nullptr, nullptr}, {}, 1, "1,2,3,4"},
      {"gap in locations", {"0", "5", nullptr, "0", "5"}, {}, 1, "1,2,3,4,5"},
      {"one slice", {"3"}, {}, 1, "1"},
  };
  std::mt19937 shuffle(7);
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Slices slices;
    std::vector<DcmFileFormat*> made;
    for (size_t k = 0; k < c.locations.size(); ++k) {
      const std::string number = std::to_string(k + 1);
      Edits edits{{DCM_InstanceNumber, number.c_str()},
                  {DCM_SliceLocation, c.locations[k]}};
      if (!c.echos.empty()) edits[DCM_EchoNumbers] = c.echos[k];
      made.push_back(slices.Make(edits));
    }
    std::shuffle(made.begin(), made.end(),
                 shuffle);  // listing order tells nothing
    OvrelArray<DcmFileFormat*> series;
    for (DcmFileFormat* slice : made) series.Add(slice);

    std::vector<OvrelArray<DcmFileFormat*>> frames;
    EXPECT_EQ(dcmlib::ExtractFrames(series, frames), c.expectedCount);
    EXPECT_EQ(Describe(frames), c.expectedFrames);
    ASSERT_EQ(series.GetSize(), static_cast<int>(c.locations.size()));
    if (c.echos.empty()) {  // one echo: series left in instance-number order
      for (int k = 1; k < series.GetSize(); ++k) {
        EXPECT_LT(dcmlib::GetInstanceNumber(series[k - 1]),
                  dcmlib::GetInstanceNumber(series[k]));
      }
    }
  }

  OvrelArray<DcmFileFormat*> none;
  std::vector<OvrelArray<DcmFileFormat*>> frames;
  EXPECT_EQ(dcmlib::ExtractFrames(none, frames), 0);
  EXPECT_TRUE(frames.empty());
}

// The comparison functions are recognised and sorted on keys read once;
// the result must equal the plain exchange sort slot for slot, also with
// ties, slices without a location and descending order.
int PlainLocations(DcmFileFormat*& a, DcmFileFormat*& b) {
  return dcmlib::CompareSliceLocations(a, b);
}
int PlainInstances(DcmFileFormat*& a, DcmFileFormat*& b) {
  return dcmlib::CompareInstanceNumbers(a, b);
}
int PlainEchos(DcmFileFormat*& a, DcmFileFormat*& b) {
  return dcmlib::CompareEchos(a, b);
}

TEST(KeyedSort, MatchesThePlainExchangeSortExactly) {
  Slices slices;
  std::mt19937 random(11);
  // Keys with ties, absent and unreadable values; then keys that are all
  // distinct (locations, instances) or all equal (echoes), whose order the
  // keyed sort reaches without the exchange sequence.
  std::vector<DcmFileFormat*> made, distinct;
  const char* locations[] = {"-2.5", "0",   "1.5", "1.50",
                             "7",    "nan", "abc", nullptr};
  for (int k = 0; k < 60; ++k) {
    const std::string instance = std::to_string(random() % 9);
    const std::string echo = std::to_string(random() % 3);
    made.push_back(slices.Make(
        {{DCM_SliceLocation, locations[random() % 8]},
         {DCM_InstanceNumber, instance.c_str()},
         {DCM_EchoNumbers, random() % 5 == 0 ? nullptr : echo.c_str()}}));
    const std::string location = std::to_string((k * 37) % 60 - 30.0);
    const std::string unique = std::to_string((k * 7) % 60);
    distinct.push_back(slices.Make({{DCM_SliceLocation, location.c_str()},
                                    {DCM_InstanceNumber, unique.c_str()},
                                    {DCM_EchoNumbers, "1"}}));
  }
  struct Pair {
    int (*keyed)(DcmFileFormat*&, DcmFileFormat*&);
    int (*plain)(DcmFileFormat*&, DcmFileFormat*&);
  };
  for (const std::vector<DcmFileFormat*>* set : {&made, &distinct})
    for (Pair pair : {Pair{dcmlib::CompareSliceLocations, PlainLocations},
                      Pair{dcmlib::CompareInstanceNumbers, PlainInstances},
                      Pair{dcmlib::CompareEchos, PlainEchos}}) {
      for (bool descending : {false, true}) {
        OvrelArray<DcmFileFormat*> keyed, plain;
        for (DcmFileFormat* slice : *set) {
          keyed.Add(slice);
          plain.Add(slice);
        }
        keyed.Sort(pair.keyed, descending);
        plain.Sort(pair.plain, descending);
        for (int k = 0; k < keyed.GetSize(); ++k)
          ASSERT_EQ(keyed[k], plain[k]) << k;
      }
    }
}

TEST(FindVol, PicksTheVolumeByFirstInstance) {
  Slices slices;
  std::vector<int> firsts = {1, 11, 21};
  const std::vector<std::pair<const char*, int>> cases = {
      {"1", 0}, {"10", 0}, {"15", 1}, {"21", 2}, {"25", 2}, {"0", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(
        dcmlib::find_vol(slices.Make({{DCM_InstanceNumber, c.first}}), firsts),
        c.second)
        << c.first;
  }
  std::vector<int> one = {5};
  EXPECT_EQ(dcmlib::find_vol(slices.Make({{DCM_InstanceNumber, "9"}}), one), 0);
}

}  // namespace
