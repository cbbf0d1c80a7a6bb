// OvrelArray growth and exchange sort; FileList listing and walking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "ovrel/FileList.h"
#include "ovrel/OvrelArray.h"
#include "tests/common/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::WriteFile;

// `key` decides the order; `tag` tells items with equal keys apart, so that the order of ties can
// be seen.
struct Item {
  int key;
  char tag;
};

// Counts calls of CompareItems. It is global because the comparison is a plain function, so each
// test must reset it before sorting.
int g_comparisons = 0;
// The array holds pointers and the comparison receives references to them. Negative means a sorts
// before b, and 0 marks a tie.
int CompareItems(Item*& a, Item*& b) {
  ++g_comparisons;
  return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0);
}

std::string Order(OvrelArray<Item*>& array) {
  std::string out;
  for (int k = 0; k < array.GetSize(); ++k) out += array[k]->tag;
  return out;
}

TEST(OvrelArray, GrowsInStepsOf64AndKeepsElements) {
  OvrelArray<int*> array;
  EXPECT_EQ(array.GetSize(), 0);
  EXPECT_EQ(array.capacity, 0);
  EXPECT_EQ(array.items, nullptr);
  std::vector<int> values(130);
  // Add returns the new element count, not the index, hence k + 1.
  for (int k = 0; k < 64; ++k) EXPECT_EQ(array.Add(&values[k]), k + 1);
  EXPECT_EQ(array.capacity, 64);
  // The 65th element no longer fits in 64 slots; the buffer grows by another 64 and must carry the
  // old elements over.
  EXPECT_EQ(array.Add(&values[64]), 65);
  EXPECT_EQ(array.capacity, 128);
  for (int k = 0; k < 65; ++k) EXPECT_EQ(array[k], &values[k]);

  // Adding an element read from the array's own slot while it grows.
  for (int k = 65; k < 128; ++k) array.Add(&values[k]);
  // All 128 slots are full, so this Add has to grow the buffer. array[0] refers to a slot in the
  // old buffer, so its value must be taken before that buffer is released.
  array.Add(array[0]);
  EXPECT_EQ(array.capacity, 192);
  EXPECT_EQ(array[128], &values[0]);

  // A copy has its own buffer with the same element values.
  OvrelArray<int*> copy(array);
  // Writes through the copy's own slot; with a shared buffer, array[0] would turn null as well.
  copy[0] = nullptr;
  EXPECT_EQ(array[0], &values[0]);
  EXPECT_EQ(copy.GetSize(), array.GetSize());
  EXPECT_EQ(copy[1], &values[1]);
}

TEST(OvrelArray, ExchangeSortDecidesTieOrder) {
  struct Case {
    std::vector<Item> items;
    bool descending;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{2, 'a'}, {2, 'b'}, {1, 'c'}},
       false,
       "cba"},  // exchange 0<->2 reorders the 2s
      {{{1, 'a'}, {3, 'b'}, {2, 'c'}}, true, "bca"},
      {{{3, 'a'}, {1, 'b'}, {3, 'c'}, {1, 'd'}, {2, 'e'}}, false, "bdeac"},
      {{{1, 'a'}, {1, 'b'}, {1, 'c'}}, false, "abc"},
      {{{1, 'a'}, {2, 'b'}, {1, 'c'}, {2, 'd'}}, true, "bdca"},
  };
  for (const Case& c : cases) {
    // The array stores pointers into this vector, so it has to outlive the array's use and must
    // not be resized after the Add calls.
    std::vector<Item> items = c.items;
    OvrelArray<Item*> array;
    for (Item& item : items) array.Add(&item);
    g_comparisons = 0;
    // Each slot is compared with every later one and swapped at once when out of order. For keys
    // 2a 2b 1c, slot 0 ties with b, then swaps with c, giving c b a. A stable sort would give c a
    // b.
    array.Sort(CompareItems, c.descending);
    EXPECT_EQ(Order(array), c.expected);
    const int n = static_cast<int>(items.size());
    // Every pair is compared exactly once, 10 times for 5 items, even if the input is already
    // sorted. A sort with another comparison pattern fails here.
    EXPECT_EQ(g_comparisons, n * (n - 1) / 2);
  }

  OvrelArray<Item*> empty;
  Item one{1, 'x'};
  g_comparisons = 0;
  // With no element or only one there is no pair, so the comparison must not be called.
  empty.Sort(CompareItems, false);
  empty.Add(&one);
  empty.Sort(CompareItems, false);
  EXPECT_EQ(g_comparisons, 0);
}

// The keyed sort's fast path (keys all distinct or all equal) against the
// exchange sequence itself, slot for slot, in both directions; key sets
// with some ties take the exchange sequence and must agree too.
TEST(OvrelArray, KeyedSortFastPathMatchesTheExchangeSort) {
  // The fixed seed makes the shuffled and tied key sets the same in every run.
  std::mt19937 random(5);
  std::vector<std::vector<double>> keySets = {
      {3, 1, 2},        {2, 2, 2, 2},       {1, 2, 3, 4}, {4, 3, 2, 1},
      {0.0, -0.0, 1.0}, {5, -1e300, 1e300}, {2, 2, 1},    {7},
  };
  std::vector<double> distinct(3000), equal(3000, 4.5), fewTies(3000);
  for (size_t k = 0; k < distinct.size(); ++k) {
    // Steps of 0.5 from -700 to 799.5 are exact in a double, so no two keys coincide.
    distinct[k] = static_cast<double>(k) * 0.5 - 700;
    // 3000 draws from 2900 possible values must repeat at least one, so this set always has ties.
    fewTies[k] = static_cast<double>(random() % 2900);
  }
  std::shuffle(distinct.begin(), distinct.end(), random);
  keySets.push_back(distinct);
  keySets.push_back(equal);
  keySets.push_back(fewTies);
  auto compare = [](const double& a, const double& b) {
    return b > a ? -1 : (b == a ? 0 : 1);
  };
  for (const std::vector<double>& keys : keySets) {
    for (bool descending : {false, true}) {
      // Each element is its original index, which makes the order of equal keys visible. The
      // vector has its full size from the start, so the stored pointers stay valid.
      std::vector<int> ids(keys.size());
      OvrelArray<int*> fast, plain;
      for (size_t k = 0; k < keys.size(); ++k) {
        ids[k] = static_cast<int>(k);
        fast.Add(&ids[k]);
        plain.Add(&ids[k]);
      }
      // The sort rearranges the keys along with the elements, so each array needs its own copy.
      std::vector<double> fastKeys = keys, plainKeys = keys;
      // The last argument allows the fast path; false below forces the plain exchange sequence as
      // the reference.
      fast.SortByKeys(fastKeys, compare, descending, true);
      plain.SortByKeys(plainKeys, compare, descending, false);
      for (int k = 0; k < plain.GetSize(); ++k) {
        ASSERT_EQ(*fast[k], *plain[k])
            << "slot " << k << " of " << keys.size() << " keys";
        // 0.0 and -0.0 compare equal, so only the sign bit shows whether each key moved to the
        // same slot in both sorts.
        ASSERT_EQ(std::signbit(fastKeys[k]), std::signbit(plainKeys[k]));
      }
    }
  }
}

std::vector<std::string> Walk(FileList& list) {
  std::vector<std::string> names;
  // GetFirst restarts the walk and a null pointer ends it; an empty list gives null at once. The
  // names are copied into strings, so the result does not depend on the list.
  for (char* name = list.GetFirst(); name != nullptr; name = list.GetNext()) {
    names.push_back(name);
  }
  return names;
}

class FileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because a later setenv may invalidate the pointer from
    // getenv. hadLcAll_ keeps an unset variable apart from an empty one.
    const char* old = std::getenv("LC_ALL");
    saved_ = old != nullptr ? old : "";
    hadLcAll_ = old != nullptr;
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT or a skip, so a changed locale setting cannot leak
    // into later tests.
    if (hadLcAll_)
      setenv("LC_ALL", saved_.c_str(), 1);
    else
      unsetenv("LC_ALL");
    unsetenv("LOCPATH");
  }
  std::string saved_;
  bool hadLcAll_ = false;
};

TEST_F(FileListTest, ListsVisibleEntriesMarkingFolders) {
  TempDir dir;
  for (const char* name : {"b.dcm", "a.dcm", "B.dcm", ".hidden"})
    WriteFile(dir / name, "x");
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / ".git");
  ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);

  // Must be set before MakeList, which takes its sort order from the environment.
  setenv("LC_ALL", "POSIX", 1);
  FileList list;
  std::string folder = dir.path();
  ASSERT_TRUE(list.MakeList(&folder[0]));
  // Three .dcm files, the link and the folder; the two names starting with a dot are left out.
  EXPECT_EQ(list.count, 5);
  // Byte order; a link to a folder is not itself a folder.
  EXPECT_EQ(Walk(list), (std::vector<std::string>{"B.dcm", "a.dcm", "b.dcm",
                                                  "link", "sub/"}));

  ASSERT_NE(list.GetFirst(), nullptr);
  EXPECT_STREQ(list.GetNext(), "a.dcm");
  // The cursor is the index of the next name to hand out: 2 after the first two names.
  EXPECT_EQ(list.cursor, 2);

  FileList empty;
  std::string emptyFolder = dir / "sub";
  ASSERT_TRUE(empty.MakeList(&emptyFolder[0]));
  EXPECT_EQ(empty.count, 0);
  // On an empty list GetFirst returns null without resetting the cursor, so the odd value 7 has to
  // survive.
  empty.cursor = 7;
  EXPECT_EQ(empty.GetFirst(), nullptr);
  EXPECT_EQ(empty.cursor, 7);

  // A path that does not exist and a path to a regular file both fail and leave the list empty.
  for (std::string missing : {dir / "nothing", dir / "a.dcm"}) {
    FileList none;
    EXPECT_FALSE(none.MakeList(&missing[0])) << missing;
    EXPECT_EQ(none.count, 0);
  }
}

TEST_F(FileListTest, FollowsEnvironmentCollationWithoutTouchingProcessLocale) {
  TempDir locales;
  // Builds the locale in a scratch folder, so the test does not depend on which locales are
  // installed.
  if (!testkit::MakeLocale(locales.path(), "en_US", "en_US.UTF-8")) {
    GTEST_SKIP() << "localedef or the en_US locale source is not available";
  }
  TempDir dir;
  for (const char* name : {"b.dcm", "B.dcm", "a.dcm", "C.dcm"})
    WriteFile(dir / name, "x");
  std::string folder = dir.path();

  setenv("LOCPATH", locales.path().c_str(), 1);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  FileList list;
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();  // glibc's newlocale keeps its LOCPATH search list
#endif
  const bool listed = list.MakeList(&folder[0]);
#if defined(__SANITIZE_ADDRESS__)
  // Switched back on before the ASSERT, which could otherwise leave the test with leak checking
  // still off.
  __lsan_enable();
#endif
  ASSERT_TRUE(listed);
  const std::vector<std::string> names = Walk(list);
  ASSERT_EQ(names.size(), 4u);
  // Only the ends are checked: "a" first and "C" last differ from byte order, while the order of
  // "b" and "B" is left open.
  EXPECT_EQ(names[0], "a.dcm");
  EXPECT_EQ(names[3], "C.dcm");
  // A null second argument only queries the locale. "C" shows that MakeList did not change it for
  // the whole process.
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");

  // A locale that does not exist falls back to byte order.
  unsetenv("LOCPATH");
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  FileList bytes;
  ASSERT_TRUE(bytes.MakeList(&folder[0]));
  // In byte order capitals come before small letters, so "C.dcm" now precedes "a.dcm".
  EXPECT_EQ(Walk(bytes),
            (std::vector<std::string>{"B.dcm", "C.dcm", "a.dcm", "b.dcm"}));
}

}  // namespace
