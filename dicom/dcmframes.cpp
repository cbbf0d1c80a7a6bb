// Slice keys, comparison functions, keyed sorting and frame grouping.
#include <locale.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "dicom/dcmlib.h"

namespace dcmlib {

namespace {

// Numbers in DICOM text are always written with a '.' decimal point, so
// they are converted in the "C" locale whatever the process locale is.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return c;
}

// Leading blanks skipped, conversion stops at the first character that
// cannot continue the number; no number gives 0.
double ParseDouble(const char* text) {
  return strtod_l(text, nullptr, CLocale());
}

int ParseInt(const char* text) {
  const long value = strtol_l(text, nullptr, 10, CLocale());
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

DcmDataset* DataSetOf(DcmFileFormat* dcm) {
  return dcm != nullptr ? dcm->getDataset() : nullptr;
}

// First value of tag as text; false when there is no data set or the
// attribute is absent or unreadable.
bool ReadText(DcmDataset* dataset, const DcmTagKey& tag, OFString& text) {
  return dataset != nullptr &&
         dataset->findAndGetOFString(tag, text, 0, OFFalse).good();
}

int ReadInt(DcmFileFormat* dcm, const DcmTagKey& tag) {
  OFString text;
  return ReadText(DataSetOf(dcm), tag, text) ? ParseInt(text.c_str()) : 0;
}

// A slice location as CompareSliceLocations sees it: a slice without a
// readable location ties with every slice.
struct LocationKey {
  bool tiesWithAll;
  double location;
};

LocationKey ReadLocationKey(DcmFileFormat* dcm) {
  OFString text;
  if (!ReadText(DataSetOf(dcm), DCM_SliceLocation, text)) return {true, 0.0};
  return {false, ParseDouble(text.c_str())};
}

int CompareLocationKeys(const LocationKey& a, const LocationKey& b) {
  if (a.tiesWithAll || b.tiesWithAll) return 0;
  if (b.location > a.location) return -1;
  if (b.location == a.location) return 0;
  return 1;  // a above b, or either is not a number
}

int CompareIntKeys(const int& a, const int& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<int> ReadIntKeys(OvrelArray<DcmFileFormat*>& array,
                             int (*get)(DcmFileFormat*&)) {
  std::vector<int> keys(array.GetSize());
  for (int k = 0; k < array.GetSize(); ++k) keys[k] = get(array[k]);
  return keys;
}

std::vector<LocationKey> ReadLocationKeys(OvrelArray<DcmFileFormat*>& array) {
  std::vector<LocationKey> keys(array.GetSize());
  for (int k = 0; k < array.GetSize(); ++k) keys[k] = ReadLocationKey(array[k]);
  return keys;
}

// Locations order consistently unless a slice has none (it ties with every
// slice) or one is not a number (it compares above everything, both ways).
bool LocationsOrdered(const std::vector<LocationKey>& keys) {
  for (const LocationKey& key : keys) {
    if (key.tiesWithAll || std::isnan(key.location)) return false;
  }
  return true;
}

}  // namespace

DecimalValues ReadDecimalValues(DcmDataset* dataset, const DcmTagKey& tag) {
  DecimalValues out;
  OFString text;
  if (dataset == nullptr || !dataset->tagExists(tag) ||
      !dataset->findAndGetOFStringArray(tag, text, OFFalse).good() ||
      text.empty())
    return out;
  out.present = true;
  out.text = text.c_str();
  size_t start = 0;
  while (start <= out.text.size()) {
    size_t end = out.text.find('\\', start);
    if (end == std::string::npos) end = out.text.size();
    const std::string value = out.text.substr(start, end - start);
    char* rest = nullptr;
    const double number = strtod_l(value.c_str(), &rest, CLocale());
    while (rest != nullptr && *rest == ' ') ++rest;
    if (value.find_first_not_of(' ') == std::string::npos || rest == nullptr ||
        *rest != '\0' || !std::isfinite(number))
      out.numbers = false;
    out.values.push_back(number);
    start = end + 1;
  }
  return out;
}

double ExtractFloat(DcmDataset* dataset, const DcmTagKey& tag) {
  OFString text;
  return ReadText(dataset, tag, text) ? ParseDouble(text.c_str()) : 0.0;
}

double GetSliceLocation(DcmFileFormat*& dcm) {
  return ExtractFloat(DataSetOf(dcm), DCM_SliceLocation);
}

int GetInstanceNumber(DcmFileFormat*& dcm) {
  return ReadInt(dcm, DCM_InstanceNumber);
}

int GetEchoNumber(DcmFileFormat*& dcm) { return ReadInt(dcm, DCM_EchoNumbers); }

int CompareSliceLocations(DcmFileFormat*& a, DcmFileFormat*& b) {
  return CompareLocationKeys(ReadLocationKey(a), ReadLocationKey(b));
}

int CompareInstanceNumbers(DcmFileFormat*& a, DcmFileFormat*& b) {
  return CompareIntKeys(GetInstanceNumber(a), GetInstanceNumber(b));
}

int CompareEchos(DcmFileFormat*& a, DcmFileFormat*& b) {
  return CompareIntKeys(GetEchoNumber(a), GetEchoNumber(b));
}

bool PreceedsSliceLocation(DcmFileFormat*& a, DcmFileFormat*& b) {
  return GetSliceLocation(b) > GetSliceLocation(a);
}

bool PreceedsInstanceNumber(DcmFileFormat*& a, DcmFileFormat*& b) {
  return GetInstanceNumber(a) < GetInstanceNumber(b);
}

bool PreceedsEchoNumber(DcmFileFormat*& a, DcmFileFormat*& b) {
  return GetEchoNumber(a) < GetEchoNumber(b);
}

int ExtractFrames(OvrelArray<DcmFileFormat*>& series,
                  std::vector<OvrelArray<DcmFileFormat*>>& frames) {
  frames.clear();
  const int n = series.GetSize();
  if (n == 0) return 0;

  // Echo numbers, ascending; the distinct values in the order met.
  std::vector<int> echos = ReadIntKeys(series, GetEchoNumber);
  series.SortByKeys(echos, CompareIntKeys, false, true);
  std::vector<int> echoValues(1, echos[0]);
  for (int k = 1; k < n; ++k) {
    if (echos[k] != echoValues.back()) echoValues.push_back(echos[k]);
  }

  if (echoValues.size() > 1) {
    std::map<int, int> frameOfEcho;
    for (size_t v = 0; v < echoValues.size(); ++v) {
      frameOfEcho.emplace(echoValues[v], static_cast<int>(v));
    }
    frames.resize(echoValues.size());
    for (int k = 0; k < n; ++k) frames[frameOfEcho[echos[k]]].Add(series[k]);
    return static_cast<int>(echoValues.size());
  }

  // One echo: a new frame starts wherever the slice locations, taken in
  // instance-number order, step against the sense of the first two slices.
  std::vector<int> instances = ReadIntKeys(series, GetInstanceNumber);
  series.SortByKeys(instances, CompareIntKeys, false, true);
  if (n == 1) {
    frames.resize(1);
    frames[0].Add(series[0]);
    return 1;
  }

  const int direction =
      GetSliceLocation(series[1]) > GetSliceLocation(series[0]) ? 1 : -1;
  const std::vector<LocationKey> locations = ReadLocationKeys(series);
  auto startsFrame = [&](int i) {
    return CompareLocationKeys(locations[i - 1], locations[i]) * direction > 0;
  };

  int count = 1;
  for (int i = 1; i < n; ++i) {
    if (startsFrame(i)) ++count;
  }
  frames.resize(count);
  int current = 0;
  frames[0].Add(series[0]);
  for (int i = 1; i < n; ++i) {
    if (startsFrame(i)) ++current;
    frames[current].Add(series[i]);
  }
  return count;
}

void SortBySliceLocation(OvrelArray<DcmFileFormat*>& frame, bool descending) {
  frame.Sort(CompareSliceLocations, descending);
}

int find_vol(DcmFileFormat* dcm, std::vector<int>& firstInstances) {
  const int size = static_cast<int>(firstInstances.size());
  if (size < 2) return 0;
  const int n = GetInstanceNumber(dcm);
  for (int j = 0; j < size - 1; ++j) {
    if (firstInstances[j] <= n && n < firstInstances[j + 1]) return j;
  }
  return size - 1;
}

}  // namespace dcmlib

bool OvrelKeyedSort<DcmFileFormat*>::Sort(OvrelArray<DcmFileFormat*>& array,
                                          int (*compare)(DcmFileFormat*&,
                                                         DcmFileFormat*&),
                                          bool descending) {
  using namespace dcmlib;
  if (compare == &CompareSliceLocations) {
    std::vector<LocationKey> keys = ReadLocationKeys(array);
    array.SortByKeys(keys, CompareLocationKeys, descending,
                     LocationsOrdered(keys));
    return true;
  }
  if (compare == &CompareInstanceNumbers) {
    std::vector<int> keys = ReadIntKeys(array, GetInstanceNumber);
    array.SortByKeys(keys, CompareIntKeys, descending, true);
    return true;
  }
  if (compare == &CompareEchos) {
    std::vector<int> keys = ReadIntKeys(array, GetEchoNumber);
    array.SortByKeys(keys, CompareIntKeys, descending, true);
    return true;
  }
  return false;
}
