// Size arithmetic for the image readers.  Matrix sizes come from headers
// that may lie; every product of them is formed here, where an overflow is
// seen instead of wrapping (signed overflow is undefined behaviour, and a
// wrapped count slips past the size checks that follow).
#ifndef OVREL_CHECKEDSIZE_H
#define OVREL_CHECKEDSIZE_H

#include <initializer_list>

namespace ovrel {

// The product of factors in product.  False, with product 0, when a factor
// is negative or the product does not fit a long long.
inline bool CheckedProduct(std::initializer_list<long long> factors,
                           long long& product) {
  long long p = 1;
  for (long long f : factors) {
    if (f < 0 || __builtin_mul_overflow(p, f, &p)) {
      product = 0;
      return false;
    }
  }
  product = p;
  return true;
}

}  // namespace ovrel

#endif  // OVREL_CHECKEDSIZE_H
