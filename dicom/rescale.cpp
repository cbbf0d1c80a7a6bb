/*
 * Reads the rescale slope and intercept of a data set or item and folds their inverse into a
 * caller's linear mapping. ReadRescale fetches both through ReadOne and refuses a zero slope, so
 * AddInverseRescale can divide by it without a check. AddInverseRescale touches its caller's
 * numbers only after that read succeeds.
 */
#include "dicom/rescale.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cmath>

namespace dcmlib {

namespace {

// One attribute: `absent` when it is not there or holds no value, else its
// first value, which must be a finite number.
bool ReadOne(DcmItem* item, const DcmTagKey& tag, const char* name,
             double absent, double& value, std::string& problem) {
  value = absent;
  DcmElement* element = nullptr;
  if (item->findAndGetElement(tag, element, OFFalse).bad() ||
      element == nullptr || element->getLength() == 0 || element->getVM() < 1)
    return true;
  Float64 number = 0;
  if (item->findAndGetFloat64(tag, number, 0, OFFalse).bad() ||
      !std::isfinite(number)) {
    problem = std::string(name) + " is not a finite number";
    return false;
  }
  value = number;
  return true;
}

}  // namespace

bool ReadRescale(DcmItem* item, Rescale& rescale, std::string& problem) {
  rescale = Rescale();
  if (item == nullptr) return true;
  // Filled apart from `rescale`, so a bad intercept after a good slope still leaves the caller the
  // identity.
  Rescale read;
  if (!ReadOne(item, DCM_RescaleSlope, "Rescale Slope", 1, read.slope,
               problem) ||
      !ReadOne(item, DCM_RescaleIntercept, "Rescale Intercept", 0,
               read.intercept, problem))
    return false;
  if (read.slope == 0) {
    problem =
        "Rescale Slope is 0, which maps every stored value onto the "
        "intercept";
    return false;
  }
  rescale = read;
  return true;
}

bool AddInverseRescale(DcmItem* item, double& slope, double& intercept,
                       std::string& problem) {
  Rescale rescale;
  if (!ReadRescale(item, rescale, problem)) return false;
  // With slope 1, intercept 0 and a Rescale of 2 and -1000, this gives 0.5 and 500.
  slope /= rescale.slope;
  intercept = (intercept - rescale.intercept) / rescale.slope;
  return true;
}

}  // namespace dcmlib
