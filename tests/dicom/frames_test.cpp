// Slice keys, comparisons, keyed sorting and frame grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/dicom/fixtures.h"

namespace {

// Slices copied from one real MR header; each gets its own attributes.
class Slices {
 public:
  // These three keys are stripped from the base, so a key that a test does not set is absent on
  // its slices. The other attributes of the sample file stay, Image Position and Slice Thickness
  // among them, and are the same on every copy.
  Slices()
      : base_(LoadSample("MR_small.dcm", {{DCM_SliceLocation, nullptr},
                                          {DCM_EchoNumbers, nullptr},
                                          {DCM_InstanceNumber, nullptr}})) {}
  // The slices live as long as this object. Pointers handed out by Make must not be deleted by a
  // test, nor used after its Slices goes out of scope. The unique_ptr member rules out copying, so
  // no two objects can delete the same slices.
  ~Slices() {
    for (DcmFileFormat* slice : owned_) delete slice;
  }
  // Copies the whole base object, so edits to one slice do not reach another. An edit with nullptr
  // removes the attribute. The edits hold plain char pointers, so the text behind them has to live
  // until this call returns.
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
    // Sorting the numbers hides the order inside a frame but not the order of the frames: frames
    // holding 3,1 and 2 give "1,3|2". InOrder below is the variant that keeps the slice order.
    std::sort(numbers.begin(), numbers.end());
    for (size_t k = 0; k < numbers.size(); ++k)
      out += (k > 0 ? "," : "") + std::to_string(numbers[k]);
  }
  return out;
}

// Covers padded, multi-valued, unreadable and absent values, and null pointers. A key that cannot
// be read is expected as 0, while the location comparison treats an absent value as a tie.
TEST(SliceKeys, ReadAndCompareKeys) {
  Slices slices;
  // The backslash separates the values of a DICOM attribute, so Echo Numbers holds 2 and 3 here
  // and the first one, 2, is the key. The spaces around the other numbers must not disturb the
  // reading.
  DcmFileFormat* at35 = slices.Make({{DCM_SliceLocation, " 3.5"},
                                     {DCM_InstanceNumber, " 12 "},
                                     {DCM_EchoNumbers, "2\\3"}});
  // The Instance Number "x" is no number and reads as 0. Echo Numbers is left out, so this slice
  // also has echo 0.
  DcmFileFormat* at2 =
      slices.Make({{DCM_SliceLocation, "2"}, {DCM_InstanceNumber, "x"}});
  DcmFileFormat* at7 =
      slices.Make({{DCM_SliceLocation, "7e0"}, {DCM_InstanceNumber, "-4"}});
  DcmFileFormat* nowhere = slices.Make({});
  // Made outside Slices, so the test has to delete it itself at the end.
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
  // No edit sets Slice Thickness: 0.8 comes from the sample file, so this value changes if the
  // base sample is replaced.
  EXPECT_DOUBLE_EQ(dcmlib::ExtractFloat(at7->getDataset(), DCM_SliceThickness),
                   0.8);
  EXPECT_DOUBLE_EQ(dcmlib::ExtractFloat(at7->getDataset(), DCM_EchoNumbers),
                   0.0);
  EXPECT_DOUBLE_EQ(dcmlib::ExtractFloat(nullptr, DCM_SliceLocation), 0.0);

  EXPECT_EQ(dcmlib::CompareSliceLocations(at35, at2), 1);
  EXPECT_EQ(dcmlib::CompareSliceLocations(at35, at7), -1);
  EXPECT_EQ(dcmlib::CompareSliceLocations(at35, at35), 0);
  // A tie with an absent location makes this comparison unfit for std::sort: at35 ties with
  // nowhere, yet at35 and at7 differ. Equality does not carry over from one pair to the next,
  // which a strict weak ordering requires.
  EXPECT_EQ(dcmlib::CompareSliceLocations(at35, nowhere), 0);
  EXPECT_EQ(dcmlib::CompareSliceLocations(empty, at35), 0);
  EXPECT_EQ(dcmlib::CompareInstanceNumbers(at7, at35), -1);
  EXPECT_EQ(dcmlib::CompareEchos(at35, at2), 1);

  // Predicates: an absent location counts as 0.0 instead of tying.
  EXPECT_TRUE(dcmlib::PreceedsSliceLocation(nowhere, at2));
  EXPECT_FALSE(dcmlib::PreceedsSliceLocation(at2, nowhere));
  // The unreadable "x" counts as 0, so -4 comes before it.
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
  // The C library looks up locale data through LOCPATH when setlocale runs, so the variable has to
  // be set first.
  setenv("LOCPATH", locales.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  // With a decimal comma, strtod stops at the '.' and returns 1.0. Without this check the test
  // would pass unnoticed under a locale that changes nothing.
  ASSERT_DOUBLE_EQ(std::strtod("1.5", nullptr), 1.0);  // the locale is in force

  Slices slices;
  DcmFileFormat* a = slices.Make({{DCM_SliceLocation, "1.5"}});
  // Chosen to share its whole part with 1.5: a reader that stopped at the '.' would get 1 for both
  // slices, and the comparison would give 0 instead of 1.
  DcmFileFormat* b = slices.Make({{DCM_SliceLocation, "1.25"}});
  const double location = dcmlib::GetSliceLocation(a);
  const int order = dcmlib::CompareSliceLocations(a, b);
  // The locale belongs to the whole process. Both results are taken while it is in force, and it
  // is put back before they are checked, so the tests that follow see '.' again.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  EXPECT_DOUBLE_EQ(location, 1.5);
  EXPECT_EQ(order, 1);
}

// `echos` is either empty or as long as `locations`, since both are indexed by the same slice
// number. Slice k gets Instance Number k + 1, and those are the numbers in `expectedFrames`.
struct FrameCase {
  const char* name;
  std::vector<const char*> locations;  // nullptr: attribute absent
  std::vector<const char*> echos;      // empty: no Echo Numbers at all
  int expectedCount;
  const char* expectedFrames;
};

TEST(ExtractFrames, GroupsByEchoOrByPassesOverThePositions) {
  // In "passes up" the location falls from 10 back to 0 at slice 4, which opens the second frame.
  // With echoes 1,2,1,2,1,2 the echo decides instead, giving 1,3,5 and 2,4,6. In "echo missing on
  // some" the absent echo reads as 0 and sorts before 1, so slices 4,5,6 form the first frame. A
  // single absent location, as in "gap in locations", is enough to keep all slices in one frame.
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
  // The fixed seed gives the same shuffles on each run, so a failure can be repeated. The
  // generator runs on through the cases, so adding a case in the middle changes the shuffles of
  // those after it.
  std::mt19937 shuffle(7);
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Slices slices;
    std::vector<DcmFileFormat*> made;
    for (size_t k = 0; k < c.locations.size(); ++k) {
      // Kept in a named string because the edits store only its pointer, which Make reads below.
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
    // Grouping may reorder the series but must not drop or add slices. The check also guards the
    // indexing that follows.
    ASSERT_EQ(series.GetSize(), static_cast<int>(c.locations.size()));
    if (c.echos.empty()) {  // one echo: series left in instance-number order
      for (int k = 1; k < series.GetSize(); ++k) {
        EXPECT_LT(dcmlib::GetInstanceNumber(series[k - 1]),
                  dcmlib::GetInstanceNumber(series[k]));
      }
    }
  }

  // An empty series is no error: it gives zero frames, not one empty frame.
  OvrelArray<DcmFileFormat*> none;
  std::vector<OvrelArray<DcmFileFormat*>> frames;
  EXPECT_EQ(dcmlib::ExtractFrames(none, frames), 0);
  EXPECT_TRUE(frames.empty());
}

// The comparison functions are recognised and sorted on keys read once;
// the result must equal the plain exchange sort slot for slot, also with
// ties, slices without a location and descending order.
int PlainLocations(DcmFileFormat*& a, DcmFileFormat*& b) {
  // Same answer as the dcmlib function but at another address, so Sort does not recognise it and
  // runs the plain exchange sort. Passing the dcmlib function itself as the reference would
  // compare the keyed sort with itself.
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
  // "1.5" and "1.50" differ as text but tie as numbers. With 8 choices for 60 slices, ties are
  // certain.
  const char* locations[] = {"-2.5", "0",   "1.5", "1.50",
                             "7",    "nan", "abc", nullptr};
  for (int k = 0; k < 60; ++k) {
    const std::string instance = std::to_string(random() % 9);
    const std::string echo = std::to_string(random() % 3);
    // Braced lists are evaluated from left to right, so the location is drawn before the echo and
    // the sequence stays the same for a given seed. About one slice in five gets no echo.
    made.push_back(slices.Make(
        {{DCM_SliceLocation, locations[random() % 8]},
         {DCM_InstanceNumber, instance.c_str()},
         {DCM_EchoNumbers, random() % 5 == 0 ? nullptr : echo.c_str()}}));
    // 37 has no common factor with 60, so k * 37 % 60 takes each value from 0 to 59 once, in
    // scattered order. Less 30, the locations run from -30 to 29: k = 1 gives 7, k = 2 gives -16.
    // The factor 7 does the same for the Instance Numbers below. Changing 60 or the factors can
    // bring ties back.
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
        // Both arrays start in the same order. With ties the result of an exchange sort depends on
        // that order, so a different start would make the comparison meaningless.
        OvrelArray<DcmFileFormat*> keyed, plain;
        for (DcmFileFormat* slice : *set) {
          keyed.Add(slice);
          plain.Add(slice);
        }
        keyed.Sort(pair.keyed, descending);
        plain.Sort(pair.plain, descending);
        // Compares pointers, not keys: two tied slices that have changed places count as a
        // failure.
        for (int k = 0; k < keyed.GetSize(); ++k)
          ASSERT_EQ(keyed[k], plain[k]) << k;
      }
    }
}

TEST(FindVol, PicksTheVolumeByFirstInstance) {
  Slices slices;
  // First Instance Number of each volume, ascending. 15 lies from 11 up to below 21, so it belongs
  // to volume 1, and 21 itself already belongs to volume 2. A number below all of them, such as 0,
  // is expected to give the last index, 2.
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

namespace {

// One slice of a FindFrames case: its instance number, where it lies and
// the keys that may tell it apart from the others at its position.
struct Made {
  int instance;
  const char* location;  // Slice Location, or nullptr
  Edits more;
};

// Frames written as "1,3,5|2,4,6": the instance numbers of each frame in
// the order FindFrames gives them.
std::string InOrder(std::vector<OvrelArray<DcmFileFormat*>>& frames) {
  // Unlike Describe, this does not sort, so the order of the slices within each frame is tested
  // too. No frames give an empty string, which is how a refused series shows.
  std::string out;
  for (size_t f = 0; f < frames.size(); ++f) {
    if (f > 0) out += "|";
    for (int k = 0; k < frames[f].GetSize(); ++k)
      out += (k > 0 ? "," : "") +
             std::to_string(dcmlib::GetInstanceNumber(frames[f][k]));
  }
  return out;
}

// Slices at locations given as text; position and time keys as asked.
std::vector<Made> AtLocations(
    const std::vector<std::pair<int, const char*>>& slices,
    const DcmTagKey& key = DCM_InstanceNumber,
    const std::vector<const char*>& values = {}) {
  std::vector<Made> out;
  for (size_t k = 0; k < slices.size(); ++k) {
    Made m{slices[k].first, slices[k].second, {}};
    // Slices beyond the end of `values` simply lack the key. With the default empty list no key is
    // added at all.
    if (k < values.size()) m.more[key] = values[k];
    out.push_back(m);
  }
  return out;
}

TEST(FindFrames, FramesByPositionAndTime) {
  // Rows run along y and columns along -z, so the normal is (-1, 0, 0) and only x counts, with its
  // sign turned: x = -3 lies at 3 and x = -5.5 at 5.5, which puts the slice at -3 first.
  const char* sagittal = "0\\1\\0\\0\\0\\-1";
  auto at = [&](int instance, const char* x, Edits more = {}) {
    more[DCM_ImagePositionPatient] = x;
    more[DCM_ImageOrientationPatient] = sagittal;
    return Made{instance, "7", more};  // one Slice Location for all
  };
  struct Case {
    const char* name;
    std::vector<Made> slices;
    std::string frames;  // expected, in order; "" when refused
    std::string how;     // part of the line saying how ("" none)
    std::string reason;  // part of the refusal
  };
  // In the Acquisition Time case, 101500.25 precedes 101500.5 at position 0, and 101459 precedes
  // 10:15:01 at position 5, so the frames are 2,4 and 1,3, where Instance Numbers would give 1,3
  // and 2,4. With echoes and trigger times the echo ranks first: echo 1 at 0 ms gives 3,5, echo 1
  // at 50 ms gives 2,6, then echo 2 follows. The case with a deleted slice has two slices at 0 and
  // 10 but one at 5, so it is refused rather than split unevenly.
  const std::vector<Case> cases = {
      {"passes in instance order: echo / pass grouping",
       AtLocations(
           {{1, "0"}, {2, "5"}, {3, "10"}, {4, "0"}, {5, "5"}, {6, "10"}}),
       "1,2,3|4,5,6", "", ""},
      {"interleaved acquisition: one frame",
       AtLocations(
           {{1, "0"}, {2, "10"}, {3, "20"}, {4, "5"}, {5, "15"}, {6, "25"}}),
       "1,4,2,5,3,6", "One frame found by Slice Location", ""},
      {"time-fastest dynamic by Temporal Position Identifier",
       AtLocations(
           {{1, "0"}, {2, "0"}, {3, "5"}, {4, "5"}, {5, "10"}, {6, "10"}},
           DCM_TemporalPositionIdentifier, {"2", "1", "2", "1", "2", "1"}),
       "2,4,6|1,3,5",
       "2 frames found by Slice Location: each of 3 positions holds 2 "
       "slices, ordered by Temporal Position Identifier",
       ""},
      {"interleaved dynamic without temporal keys: Instance Number",
       AtLocations(
           {{1, "0"}, {2, "10"}, {3, "5"}, {4, "0"}, {5, "10"}, {6, "5"}}),
       "1,3,2|4,6,5", "ordered by Instance Number", ""},
      {"acquisition time before Instance Number",
       AtLocations({{1, "0"}, {2, "0"}, {3, "5"}, {4, "5"}},
                   DCM_AcquisitionTime,
                   {"101500.5", "101500.25", "10:15:01", "101459"}),
       "2,4|1,3", "ordered by Acquisition Time", ""},
      {"echoes and time points at every position",
       {{1, "0", {{DCM_EchoNumbers, "2"}, {DCM_TriggerTime, "0"}}},
        {2, "0", {{DCM_EchoNumbers, "1"}, {DCM_TriggerTime, "50"}}},
        {3, "0", {{DCM_EchoNumbers, "1"}, {DCM_TriggerTime, "0"}}},
        {4, "0", {{DCM_EchoNumbers, "2"}, {DCM_TriggerTime, "50"}}},
        {5, "4", {{DCM_EchoNumbers, "1"}, {DCM_TriggerTime, "0"}}},
        {6, "4", {{DCM_EchoNumbers, "1"}, {DCM_TriggerTime, "50"}}},
        {7, "4", {{DCM_EchoNumbers, "2"}, {DCM_TriggerTime, "0"}}},
        {8, "4", {{DCM_EchoNumbers, "2"}, {DCM_TriggerTime, "50"}}}},
       "3,5|2,6|1,7|4,8",
       "ordered by Echo Numbers, then Trigger Time",
       ""},
      {"position along the normal, not the Slice Location",
       {at(1, "-3\\2\\1", {{DCM_TriggerTime, "40"}}),
        at(2, "-3\\2\\1", {{DCM_TriggerTime, "20"}}),
        at(3, "-5.5\\2\\1", {{DCM_TriggerTime, "40"}}),
        at(4, "-5.5\\2\\1", {{DCM_TriggerTime, "20"}})},
       "2,4|1,3",
       "2 frames found by Image Position (Patient): each of 2 positions",
       ""},
      {"Slice Locations give the frames, Image Positions all one: echo / "
       "pass grouping",
       {{1, "0", {{DCM_ImagePositionPatient, "0\\0\\0"}}},
        {2, "5", {{DCM_ImagePositionPatient, "0\\0\\0"}}},
        {3, "0", {{DCM_ImagePositionPatient, "0\\0\\0"}}},
        {4, "5", {{DCM_ImagePositionPatient, "0\\0\\0"}}}},
       "1,2|3,4",
       "",
       ""},
      {"one slice deleted: refused naming the position",
       AtLocations({{1, "0"}, {2, "5"}, {3, "10"}, {4, "0"}, {6, "10"}}), "",
       "",
       "2 positions hold 2 slices and 1 holds 1: a frame is incomplete "
       "(by Slice Location: 5 mm holds 1)"},
      {"two slices that nothing tells apart",
       AtLocations({{1, "0"}, {1, "0"}, {2, "5"}, {3, "5"}}), "", "",
       "the 2 slices at Slice Location 0 cannot be told apart"},
      {"no position at all: echo / pass grouping",
       AtLocations({{2, nullptr}, {1, nullptr}, {3, nullptr}}), "1,2,3", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slices slices;
    OvrelArray<DcmFileFormat*> series;
    for (const Made& m : c.slices) {
      Edits edits = m.more;
      const std::string instance = std::to_string(m.instance);
      edits[DCM_InstanceNumber] = instance.c_str();
      if (m.location) edits[DCM_SliceLocation] = m.location;
      // The position copied from the base would be the same on all slices. It is removed unless
      // the case sets its own, so that Slice Location is what places them.
      if (!edits.count(DCM_ImagePositionPatient)) {
        edits[DCM_ImagePositionPatient] = nullptr;
        edits[DCM_ImageOrientationPatient] = nullptr;
      }
      series.Add(slices.Make(edits));
    }
    std::vector<OvrelArray<DcmFileFormat*>> frames;
    std::string how, reason;
    const int count = dcmlib::FindFrames(series, frames, how, reason);
    EXPECT_EQ(InOrder(frames), c.frames);
    // Holds for refusals too: the count is 0 and `frames` is left empty.
    EXPECT_EQ(count, static_cast<int>(frames.size()));
    // An empty expectation demands an empty line; any other text only has to occur somewhere in
    // it, so the rest of the wording may change.
    if (c.how.empty()) {
      EXPECT_EQ(how, "");
    } else {
      EXPECT_NE(how.find(c.how), std::string::npos) << how;
    }
    if (c.reason.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

TEST(FindFrames, SpacingIsTheDistanceBetweenPositions) {
  struct Case {
    const char* name;
    std::vector<const char*> locations;
    bool known;
    double spacing, deviation;
  };
  // The spacing is the mean gap and the deviation the largest distance of a gap from it. Locations
  // 0, 2, 4, 8 have gaps 2, 2, 4 and mean 8/3, and the last gap is off by 4 - 8/3, about 1.33. The
  // shuffled case shows that positions are sorted before gaps are taken.
  const std::vector<Case> cases = {
      {"even gaps, shuffled", {"4", "0", "2", "6"}, true, 2.0, 0.0},
      {"one gap twice the others",
       {"0", "2", "4", "8"},
       true,
       8.0 / 3,
       4 - 8.0 / 3},
      {"one slice", {"3"}, false, 0, 0},
      {"a slice without position", {"0", nullptr}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slices slices;
    OvrelArray<DcmFileFormat*> frame;
    for (const char* location : c.locations) {
      // Without this the position shared by all copies would be present beside the Slice Locations
      // under test.
      Edits edits{{DCM_ImagePositionPatient, nullptr}};
      if (location) edits[DCM_SliceLocation] = location;
      frame.Add(slices.Make(edits));
    }
    double spacing = 0, deviation = 0;
    EXPECT_EQ(dcmlib::FrameSpacing(frame, spacing, deviation), c.known);
    // When the spacing is unknown, only the return value is checked, not the two outputs.
    if (c.known) {
      EXPECT_NEAR(spacing, c.spacing, 1e-12);
      EXPECT_NEAR(deviation, c.deviation, 1e-12);
    }
  }
}

}  // namespace

namespace {

// Slices placed k * 3 mm along the normal of `orientation`, and shifted
// within their plane by `shift` mm along the columns, so that no single
// patient coordinate gives their order.  Each has a Slice Location (or
// none), and every Instance Number is 1.
struct Placed {
  double k;
  const char* location;
  double shift;
};

TEST(OrderFrameSlices, PositionAlongTheNormalOrdersTheFrame) {
  const char* axial = "1\\0\\0\\0\\1\\0";
  // Rows along x, columns tilted 37 degrees: normal (0, 0.6, 0.8).
  const char* oblique = "1\\0\\0\\0\\0.8\\-0.6";
  struct Case {
    const char* name;
    const char* orientation;
    std::vector<Placed> slices;  // in the order the frame holds them
    std::vector<int> order;      // expected, as indices into slices
    const char* note;            // part of the line; "" none
  };
  // Each `order` lists indices by plane: {1, 2, 0} puts slices[1] first. Positions decide unless
  // the Slice Locations run strictly against them, as with -6, -3, 0. In the tied case the two
  // slices at -6 are separated by position, yet the frame still runs in the direction of the Slice
  // Locations, so k goes 3, 2, 1, 0. Where the locations follow neither direction, as 3, 0, 6 do,
  // the positions win and the note says so.
  const std::vector<Case> cases = {
      {"Slice Locations with the positions",
       axial,
       {{2, "6", 0}, {0, "0", 0}, {1, "3", 0}},
       {1, 2, 0},
       ""},
      {"Slice Locations against the positions keep their order",
       axial,
       {{2, "-6", 0}, {0, "0", 0}, {1, "-3", 0}},
       {0, 2, 1},
       ""},
      {"no Slice Location",
       axial,
       {{2, nullptr, 0}, {0, nullptr, 0}, {3, nullptr, 0}, {1, nullptr, 0}},
       {1, 3, 0, 2},
       "Slices ordered by Image Position (Patient) along the slice normal: "
       "they have no Slice Location"},
      {"one slice without Slice Location",
       axial,
       {{2, "6", 0}, {0, nullptr, 0}, {1, "3", 0}},
       {1, 2, 0},
       "1 of 3 slices have no Slice Location"},
      {"Slice Location 0 on every slice",
       axial,
       {{1, "0", 0}, {2, "0", 0}, {0, "0", 0}},
       {2, 0, 1},
       "their Slice Locations do not tell them apart"},
      {"Slice Locations against the positions, two of them tied",
       axial,
       {{1, "-3", 0}, {3, "-6", 0}, {0, "0", 0}, {2, "-6", 0}},
       {1, 3, 0, 2},
       "their Slice Locations do not tell them apart"},
      {"Slice Locations that disagree",
       axial,
       {{0, "3", 0}, {1, "0", 0}, {2, "6", 0}},
       {0, 1, 2},
       "their Slice Locations give another order"},
      {"oblique, shifted in plane, no Slice Location",
       oblique,
       {{1, nullptr, 30},
        {0, nullptr, -20},
        {3, nullptr, 10},
        {2, nullptr, -40}},
       {1, 0, 3, 2},
       "they have no Slice Location"},
      {"oblique, Slice Locations equal",
       oblique,
       {{2, "5", 0}, {0, "5", 0}, {1, "5", 0}},
       {1, 2, 0},
       "do not tell them apart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slices slices;
    OvrelArray<DcmFileFormat*> frame;
    std::vector<DcmFileFormat*> made;
    double o[6];
    ASSERT_EQ(std::sscanf(c.orientation, "%lf\\%lf\\%lf\\%lf\\%lf\\%lf", &o[0],
                          &o[1], &o[2], &o[3], &o[4], &o[5]),
              6);
    // Cross product of the row and column directions. For the oblique case it gives (0, 0.6, 0.8),
    // already of length 1, so 3 * k is a true distance in mm.
    const double normal[3] = {o[1] * o[5] - o[2] * o[4],
                              o[2] * o[3] - o[0] * o[5],
                              o[0] * o[4] - o[1] * o[3]};
    std::vector<std::string> texts;
    for (const Placed& p : c.slices) {
      char position[128];
      double at[3];
      // The shift runs along the columns, at right angles to the normal, so it moves a slice
      // without changing its place in the order. In the shifted oblique case, k = 1 with shift 30
      // lands at y = 35.8, z = -5.6, and k = 0 with shift -20 at y = -6, z = 22: sorting by z
      // alone would swap them.
      for (int a = 0; a < 3; ++a)
        at[a] = 10 + 3 * p.k * normal[a] + p.shift * o[3 + a];
      std::snprintf(position, sizeof position, "%.6f\\%.6f\\%.6f", at[0], at[1],
                    at[2]);
      texts.push_back(position);
    }
    for (size_t k = 0; k < c.slices.size(); ++k) {
      // Equal Instance Numbers mean that no order can come from them. A null location removes the
      // attribute.
      Edits edits{{DCM_ImagePositionPatient, texts[k].c_str()},
                  {DCM_ImageOrientationPatient, c.orientation},
                  {DCM_InstanceNumber, "1"},
                  {DCM_SliceLocation, c.slices[k].location}};
      made.push_back(slices.Make(edits));
      frame.Add(made.back());
    }
    const std::string note = dcmlib::OrderFrameSlices(frame);
    // Stops the test before the loop can index past the end of a frame that lost slices.
    ASSERT_EQ(frame.GetSize(), static_cast<int>(c.order.size()));
    for (size_t k = 0; k < c.order.size(); ++k)
      EXPECT_EQ(frame[k], made[c.order[k]]) << "plane " << k;
    if (*c.note == '\0')
      EXPECT_EQ(note, "");
    else
      EXPECT_NE(note.find(c.note), std::string::npos) << note;
  }
}

// A slice without Image Position leaves the order to Slice Location.
TEST(OrderFrameSlices, SliceLocationOrdersSlicesWithoutPosition) {
  Slices slices;
  OvrelArray<DcmFileFormat*> frame;
  // Added first although it belongs last, so leaving the frame untouched would fail the test.
  DcmFileFormat* high = slices.Make(
      {{DCM_SliceLocation, "9"}, {DCM_ImagePositionPatient, "0\\0\\0"}});
  // The position has to be removed by hand, since the copied header brings one along. One slice
  // without it is enough to rule out ordering by position for the whole frame, and no note is
  // expected then.
  DcmFileFormat* low = slices.Make(
      {{DCM_SliceLocation, "1"}, {DCM_ImagePositionPatient, nullptr}});
  frame.Add(high);
  frame.Add(low);
  EXPECT_EQ(dcmlib::OrderFrameSlices(frame), "");
  EXPECT_EQ(frame[0], low);
  EXPECT_EQ(frame[1], high);
}

}  // namespace
