// The one Rescale reader: what counts as absent, what is refused, and the
// inverse that takes real-world values back to stored ones.
#include "dicom/rescale.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// nullptr leaves the attribute out; "" puts it in empty.
void Put(DcmDataset& ds, const DcmTagKey& tag, const char* text) {
  if (text != nullptr) {
    ASSERT_TRUE(ds.putAndInsertString(tag, text).good());
  }
}

TEST(Rescale, ReadsTheSlopeAndInterceptOrRefusesThem) {
  const struct {
    const char* slope;
    const char* intercept;
    bool read;
    double wantSlope, wantIntercept;
    const char* problem;
  } cases[] = {
      {nullptr, nullptr, true, 1, 0, ""},
      {"", "", true, 1, 0, ""},
      {"2.5", nullptr, true, 2.5, 0, ""},
      {nullptr, "-1024", true, 1, -1024, ""},
      {" 0.5 ", "-1024.25", true, 0.5, -1024.25, ""},
      {"1e-3", "+7", true, 0.001, 7, ""},
      {"abc", "-1024", false, 1, 0, "Rescale Slope is not a finite number"},
      {"NaN", "0", false, 1, 0, "Rescale Slope is not a finite number"},
      {"1", "inf", false, 1, 0, "Rescale Intercept is not a finite number"},
      {"1", "x", false, 1, 0, "Rescale Intercept is not a finite number"},
      {"0", "-1024", false, 1, 0, "Rescale Slope is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("slope ") + (c.slope ? c.slope : "(absent)") +
                 ", intercept " + (c.intercept ? c.intercept : "(absent)"));
    DcmDataset ds;
    Put(ds, DCM_RescaleSlope, c.slope);
    Put(ds, DCM_RescaleIntercept, c.intercept);
    dcmlib::Rescale rescale{9, 9};
    std::string problem;
    EXPECT_EQ(dcmlib::ReadRescale(&ds, rescale, problem), c.read);
    EXPECT_EQ(rescale.slope, c.wantSlope);
    EXPECT_EQ(rescale.intercept, c.wantIntercept);
    EXPECT_EQ(problem.compare(0, std::string(c.problem).size(), c.problem), 0)
        << problem;
  }
}

TEST(Rescale, TheInverseTakesRealWorldValuesBackToStoredOnes) {
  DcmDataset ds;
  Put(ds, DCM_RescaleSlope, "0.5");
  Put(ds, DCM_RescaleIntercept, "-1024");
  // A mapping of its own first (as -s would give): v * 3 + 1, then the
  // inverse of stored * 0.5 - 1024.
  double slope = 3, intercept = 1;
  std::string problem;
  ASSERT_TRUE(dcmlib::AddInverseRescale(&ds, slope, intercept, problem));
  for (double v : {-1024.0, 0.0, 17.25}) {
    const double stored = v * slope + intercept;
    EXPECT_DOUBLE_EQ(stored * 0.5 - 1024, v * 3 + 1) << v;
  }

  // Refused: the mapping stays as it was.
  Put(ds, DCM_RescaleSlope, "0");
  slope = 3;
  intercept = 1;
  EXPECT_FALSE(dcmlib::AddInverseRescale(&ds, slope, intercept, problem));
  EXPECT_EQ(slope, 3);
  EXPECT_EQ(intercept, 1);
}

}  // namespace
