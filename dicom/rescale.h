// An image's Rescale Slope and Intercept (real-world value = stored value x
// slope + intercept), read by one function for every command: dcm2vol
// turns stored values into real-world ones with it, slicegraft turns a
// volume's real-world values back into stored ones through its inverse.
#pragma once

#include <string>

class DcmItem;

namespace dcmlib {

struct Rescale {
  double slope = 1;
  double intercept = 0;
  bool IsIdentity() const { return slope == 1 && intercept == 0; }
  bool operator==(const Rescale& o) const {
    return slope == o.slope && intercept == o.intercept;
  }
  bool operator!=(const Rescale& o) const { return !(*this == o); }
};

// The Rescale Slope and Intercept of `item` (a data set, or the Pixel Value
// Transformation item of an enhanced image's frame): 1 and 0 for an
// attribute that is absent or empty.  False, with `rescale` the identity
// and the problem ("Rescale Slope is not a finite number"), when one holds
// a value that is not a finite number or the slope is 0 (no stored value
// could be told from another).
bool ReadRescale(DcmItem* item, Rescale& rescale, std::string& problem);

// Composes the mapping v -> v x slope + intercept with the inverse of the
// Rescale of `item`, so that the real-world values it gives become stored
// values.  False, with the problem and the mapping unchanged, when the
// Rescale cannot be read.
bool AddInverseRescale(DcmItem* item, double& slope, double& intercept,
                       std::string& problem);

}  // namespace dcmlib
