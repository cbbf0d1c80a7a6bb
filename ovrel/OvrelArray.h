// OvrelArray: a growable array of pointer-sized elements with an exchange
// sort driven by a three-way comparison function.
//
// The array owns its slot buffer only.  It never deletes, frees or copies
// what its elements point to; whoever filled it releases those objects.
#ifndef OVREL_OVRELARRAY_H
#define OVREL_OVRELARRAY_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

template <class T>
class OvrelArray;

// Customisation point for element types whose comparison keys are costly to
// read (DICOM slices read their attributes from a data set on every call).
// A specialisation may recognise a comparison function, read every
// element's key once and run the very same exchange sequence on the keys;
// it returns false for comparisons it does not know, and the plain exchange
// sort runs instead.  The primary template knows no comparison.
template <class T>
struct OvrelKeyedSort {
  static bool Sort(OvrelArray<T>&, int (*)(T&, T&), bool) { return false; }
};

template <class T>
class OvrelArray {
 public:
  int size = 0;        // number of elements held
  int capacity = 0;    // number of slots in items
  int growBy = 64;     // capacity grows in steps of this many slots
  T* items = nullptr;  // slot buffer, owned

  OvrelArray() = default;

  OvrelArray(const OvrelArray& other)
      : size(other.size), capacity(other.capacity), growBy(other.growBy) {
    if (other.items != nullptr && capacity > 0) {
      items = new T[capacity];
      for (int i = 0; i < size; ++i) items[i] = other.items[i];
    } else {
      capacity = 0;
    }
  }

  OvrelArray(OvrelArray&& other) noexcept
      : size(other.size),
        capacity(other.capacity),
        growBy(other.growBy),
        items(other.items) {
    other.size = 0;
    other.capacity = 0;
    other.items = nullptr;
  }

  OvrelArray& operator=(const OvrelArray& other) {
    if (this != &other) {
      OvrelArray copy(other);
      Swap(copy);
    }
    return *this;
  }

  OvrelArray& operator=(OvrelArray&& other) noexcept {
    if (this != &other) {
      OvrelArray moved(std::move(other));
      Swap(moved);
    }
    return *this;
  }

  virtual ~OvrelArray() { delete[] items; }

  // Appends value at index size and returns the new size.  A full buffer is
  // replaced by one whose capacity is the smallest multiple of growBy that
  // holds the new size; elements keep their indices.
  int Add(const T& value) {
    const int newSize = size + 1;
    if (newSize > capacity) {
      const int step = growBy > 0 ? growBy : 64;
      const int newCapacity = ((newSize + step - 1) / step) * step;
      T* grown = new T[newCapacity];
      for (int i = 0; i < size; ++i) grown[i] = items[i];
      // value may refer to a slot of the old buffer: store before release.
      grown[size] = value;
      delete[] items;
      items = grown;
      capacity = newCapacity;
    } else {
      items[size] = value;
    }
    size = newSize;
    return size;
  }

  // Exchange sort: for every i, and for every j > i in increasing order,
  // the elements at i and j change places when compare(items[i], items[j])
  // is positive (negative when descending).  The order of comparisons and
  // exchanges is fixed; it decides where elements that tie end up.
  void Sort(int (*compare)(T&, T&), bool descending) {
    if (size < 2) return;
    if (OvrelKeyedSort<T>::Sort(*this, compare, descending)) return;
    for (int i = 0; i < size - 1; ++i) {
      for (int j = i + 1; j < size; ++j) {
        const int r = compare(items[i], items[j]);
        if ((!descending && r > 0) || (descending && r < 0)) {
          std::swap(items[i], items[j]);
        }
      }
    }
  }

  // The same exchange sequence as Sort, driven by keys read beforehand:
  // keys[k] belongs to items[k], and compareKeys(keys[i], keys[j]) must
  // return what the element comparison would return for items i and j.
  // Keys move along with their elements.
  //
  // ordered tells that compareKeys orders these keys consistently (ties
  // allowed, transitive, no key that ties with everything).  The exchange
  // sort's result is then fixed whenever all keys are distinct (the one
  // sorted order) or all equal (nothing moves), and it is reached in
  // O(n log n); any other case takes the exchange sequence itself.
  template <class K, class Compare>
  void SortByKeys(std::vector<K>& keys, Compare compareKeys, bool descending,
                  bool ordered = false) {
    assert(keys.size() == static_cast<std::size_t>(size < 0 ? 0 : size));
    if (ordered && SortDetermined(keys, compareKeys, descending)) return;
    for (int i = 0; i < size - 1; ++i) {
      for (int j = i + 1; j < size; ++j) {
        const int r = compareKeys(keys[i], keys[j]);
        if ((!descending && r > 0) || (descending && r < 0)) {
          std::swap(items[i], items[j]);
          std::swap(keys[i], keys[j]);
        }
      }
    }
  }

  int GetSize() const { return size; }

  T& operator[](int index) {
    assert(index >= 0 && index < size);
    return items[index];
  }
  const T& operator[](int index) const {
    assert(index >= 0 && index < size);
    return items[index];
  }

 private:
  // The fast path of SortByKeys: true when the keys are all distinct or
  // all equal and the elements are in their final places; false, with
  // nothing moved, otherwise.
  template <class K, class Compare>
  bool SortDetermined(std::vector<K>& keys, Compare compareKeys,
                      bool descending) {
    if (size < 2) return true;
    std::vector<int> order(static_cast<std::size_t>(size));
    for (int k = 0; k < size; ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return compareKeys(keys[a], keys[b]) < 0; });
    int ties = 0;
    for (int k = 1; k < size; ++k) {
      if (compareKeys(keys[order[k - 1]], keys[order[k]]) == 0) ++ties;
    }
    if (ties == size - 1) return true;  // all equal: no exchange happens
    if (ties != 0) return false;
    if (descending) std::reverse(order.begin(), order.end());
    std::vector<T> sortedItems(static_cast<std::size_t>(size));
    std::vector<K> sortedKeys;
    sortedKeys.reserve(static_cast<std::size_t>(size));
    for (int k = 0; k < size; ++k) {
      sortedItems[k] = items[order[k]];
      sortedKeys.push_back(keys[order[k]]);
    }
    for (int k = 0; k < size; ++k) items[k] = sortedItems[k];
    keys.swap(sortedKeys);
    return true;
  }

  void Swap(OvrelArray& other) noexcept {
    std::swap(size, other.size);
    std::swap(capacity, other.capacity);
    std::swap(growBy, other.growBy);
    std::swap(items, other.items);
  }
};

#endif  // OVREL_OVRELARRAY_H
