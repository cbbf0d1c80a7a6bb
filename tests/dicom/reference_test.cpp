// The CSA image header reader that tells a Siemens mosaic: the count it
// holds, and no read past the bytes given however they are cut or claim.
#include "dicom/reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Word(std::string& out, uint32_t value) {
  for (int b = 0; b < 4; ++b) out += static_cast<char>(value >> (8 * b));
}

// An "SV10" header of tags, each name with its item values.
std::string Csa(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& tags) {
  std::string out("SV10\4\3\2\1", 8);
  Word(out, static_cast<uint32_t>(tags.size()));
  Word(out, 77);
  for (const auto& tag : tags) {
    std::string name = tag.first;
    name.resize(64, '\0');
    out += name;
    Word(out, 1);
    out += std::string("IS\0\0", 4);
    Word(out, 6);
    Word(out, static_cast<uint32_t>(tag.second.size()));
    Word(out, 77);
    for (const std::string& value : tag.second) {
      const std::string text = value + '\0';
      for (int w = 0; w < 4; ++w)
        Word(out, w == 2 ? 77 : static_cast<uint32_t>(text.size()));
      out += text;
      out.resize((out.size() + 3) & ~size_t(3), '\0');
    }
  }
  return out;
}

int Images(const std::string& bytes) {
  // A copy of exactly the bytes, so that a read past them is caught.
  std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  return dcmlib::CsaImagesInMosaic(copy.data(), copy.size());
}

TEST(CsaImagesInMosaic, CountsAndRefusals) {
  const std::string mosaic =
      Csa({{"EchoLinePosition", {"32"}}, {"NumberOfImagesInMosaic", {"36"}}});
  struct Case {
    const char* name;
    std::string bytes;
    int images;
  };
  std::string claimsTooMuch = mosaic;
  // The first item's length word claims far more than the header holds.
  claimsTooMuch[16 + 84 + 4 + 3] = '\x7f';
  const Case cases[] = {
      {"mosaic after another tag", mosaic, 36},
      {"no such tag", Csa({{"EchoLinePosition", {"32"}}}), 0},
      {"the tag with no item", Csa({{"NumberOfImagesInMosaic", {}}}), 0},
      {"not a number", Csa({{"NumberOfImagesInMosaic", {"x"}}}), 0},
      {"not SV10", "SV11" + mosaic.substr(4), 0},
      {"an item longer than the header", claimsTooMuch, 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Images(c.bytes), c.images) << c.name;
  // Cut anywhere before its value, the header says nothing.
  const size_t value = mosaic.find("36");
  for (size_t n = 0; n < value; ++n)
    EXPECT_EQ(Images(mosaic.substr(0, n)), 0) << "cut at " << n;
}

}  // namespace
