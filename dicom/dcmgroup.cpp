// Frames found by slice position and by the keys that tell apart the
// slices taken at one position (echo, time, acquisition).
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"

namespace dcmlib {

namespace {

using Series = OvrelArray<DcmFileFormat*>;

// Positions closer than this (mm) are one position.
const double kSamePosition = 0.01;

// The "C" locale is created on the first call and reused by later ones. Under a process locale
// with a decimal comma, plain strtod would stop at the point and read "12.5" as 12.
double ParseNumber(const char* text) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return strtod_l(text, nullptr, c);
}

// An attribute that is present but empty counts as absent, so a blank value is not taken for a key
// of 0.
bool HasText(DcmFileFormat* dcm, const DcmTagKey& tag, OFString& text) {
  DcmDataset* ds = dcm != nullptr ? dcm->getDataset() : nullptr;
  return ds != nullptr &&
         ds->findAndGetOFString(tag, text, 0, OFFalse).good() && !text.empty();
}

// A DICOM time (HHMMSS.FFFFFF, or the older HH:MM:SS.FFFFFF) in seconds.
bool ParseTime(const OFString& text, double& seconds) {
  // Digits are gathered with colons and blanks dropped, up to the first other character.
  // "10:30:15.25" gives the digits 103015 and leaves i at the point; the result is 36000 + 1800 +
  // 15.25 = 37815.25 seconds.
  std::string digits;
  std::string all(text.c_str());
  size_t i = 0;
  while (i < all.size() && (std::isdigit(static_cast<unsigned char>(all[i])) ||
                            all[i] == ':' || all[i] == ' ')) {
    if (std::isdigit(static_cast<unsigned char>(all[i]))) digits += all[i];
    ++i;
  }
  // Hours alone or hours and minutes are accepted, with the parts left out taken as 0. An odd
  // number of digits cannot be split into pairs and is refused.
  if (digits.size() < 2 || digits.size() % 2 != 0 || digits.size() > 6)
    return false;
  const double hours = std::atoi(digits.substr(0, 2).c_str());
  const double minutes =
      digits.size() >= 4 ? std::atoi(digits.substr(2, 2).c_str()) : 0;
  double secs = digits.size() >= 6 ? std::atoi(digits.substr(4, 2).c_str()) : 0;
  // A fraction counts only after full seconds. The tail still begins with its point, so the added
  // zero makes ".25" into "0.25".
  if (i < all.size() && all[i] == '.' && digits.size() == 6)
    secs += ParseNumber(("0" + all.substr(i)).c_str());
  seconds = hours * 3600 + minutes * 60 + secs;
  return true;
}

// One key that may tell apart the slices at one position.
struct OrderKey {
  // The name is quoted in the description that FindFrames gives. The reader returns false when the
  // slice has no usable value, which rules the key out for the whole series.
  const char* name;
  bool (*read)(DcmFileFormat*, double&);
};

// Infinities and NaN are refused, because the values are compared with < and == in sorts that need
// a consistent order.
bool ReadNumberKey(DcmFileFormat* dcm, const DcmTagKey& tag, double& value) {
  OFString text;
  if (!HasText(dcm, tag, text)) return false;
  value = ParseNumber(text.c_str());
  return std::isfinite(value);
}

bool ReadEcho(DcmFileFormat* d, double& v) {
  return ReadNumberKey(d, DCM_EchoNumbers, v);
}
bool ReadTemporal(DcmFileFormat* d, double& v) {
  return ReadNumberKey(d, DCM_TemporalPositionIdentifier, v);
}
bool ReadTrigger(DcmFileFormat* d, double& v) {
  return ReadNumberKey(d, DCM_TriggerTime, v);
}
bool ReadAcquisition(DcmFileFormat* d, double& v) {
  return ReadNumberKey(d, DCM_AcquisitionNumber, v);
}
// Content Time is consulted only when Acquisition Time is absent or empty. An Acquisition Time
// that is present but malformed makes the key unreadable instead.
bool ReadTime(DcmFileFormat* d, double& v) {
  OFString text;
  return (HasText(d, DCM_AcquisitionTime, text) ||
          HasText(d, DCM_ContentTime, text)) &&
         ParseTime(text, v);
}
bool ReadInstance(DcmFileFormat* d, double& v) {
  return ReadNumberKey(d, DCM_InstanceNumber, v);
}

// The order of the entries is the order of precedence: a later key matters only between slices
// that agree on all the usable keys before it. Instance Number comes last, as the final
// tie-breaker.
const OrderKey kOrderKeys[] = {
    {"Echo Numbers", ReadEcho},
    {"Temporal Position Identifier", ReadTemporal},
    {"Trigger Time", ReadTrigger},
    {"Acquisition Number", ReadAcquisition},
    {"Acquisition Time", ReadTime},
    {"Instance Number", ReadInstance},
};
const int kKeyCount = sizeof kOrderKeys / sizeof kOrderKeys[0];

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// All n values must be finite, so that the positions computed from them can be compared and
// sorted.
bool ReadVector(DcmFileFormat* dcm, const DcmTagKey& tag, double* values,
                int n) {
  DcmDataset* ds = dcm != nullptr ? dcm->getDataset() : nullptr;
  if (!ExtractFloatArray(ds, tag, values, n)) return false;
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// The distinct positions of a series (within kSamePosition of each other,
// ascending), the slices at each, and the position of every slice.
struct Positions {
  // Entry s of values and entry s of members describe the same position, and slot maps a slice to
  // that s.
  std::vector<double> values;
  std::vector<std::vector<int>> members;  // indices into the series
  std::map<DcmFileFormat*, int> slot;
};

// Indices are sorted rather than the slices, so the series keeps its order and the indices in
// members stay valid for it.
Positions Cluster(Series& series, const std::vector<double>& positions) {
  Positions at;
  const int n = series.GetSize();
  std::vector<int> byPosition(n);
  for (int k = 0; k < n; ++k) byPosition[k] = k;
  std::stable_sort(byPosition.begin(), byPosition.end(),
                   [&](int a, int b) { return positions[a] < positions[b]; });
  for (int k : byPosition) {
    // The distance is measured from the first slice of the current position, not from the previous
    // slice, so small steps cannot chain into one wide position. Of 0, 0.008 and 0.016 mm, the
    // first two share a position and the third opens a new one.
    if (at.values.empty() || positions[k] - at.values.back() > kSamePosition) {
      at.values.push_back(positions[k]);
      at.members.emplace_back();
    }
    at.members.back().push_back(k);
    at.slot[series[k]] = static_cast<int>(at.values.size()) - 1;
  }
  return at;
}

// True when every frame holds every position exactly once.
bool Consistent(std::vector<Series>& frames, const Positions& at) {
  const size_t distinct = at.values.size();
  for (Series& frame : frames) {
    // With as many slices as there are positions and none repeated below, no position can be
    // missing, so gaps need no check of their own.
    if (static_cast<size_t>(frame.GetSize()) != distinct) return false;
    std::vector<bool> seen(distinct, false);
    for (int k = 0; k < frame.GetSize(); ++k) {
      // The lookup throws for a slice that is not in the map, so the frames must be built from the
      // same series as the positions.
      const int s = at.slot.at(frame[k]);
      if (seen[s]) return false;
      seen[s] = true;
    }
  }
  return true;
}

// True when every position holds as many slices as the first; otherwise
// the reason names the counts and the positions that hold another number.
bool SameCountEverywhere(const Positions& at, const std::string& source,
                         std::string& reason) {
  std::map<int, int> positionsWith;  // slices at a position -> positions
  for (const std::vector<int>& m : at.members)
    ++positionsWith[static_cast<int>(m.size())];
  if (positionsWith.size() < 2) return true;
  // The commonest slice count is the norm and positions with another count are listed as odd. On a
  // tie the smaller count wins, since the map runs upwards and only a strictly larger tally
  // replaces it.
  int common = 0, most = 0;
  for (const auto& e : positionsWith)
    if (e.second > most) most = e.second, common = e.first;
  std::string counts;
  bool first = true;
  // The largest slice count is named first, and the noun appears only once: 18 positions of two
  // slices and 2 of one read "18 positions hold 2 slices and 2 hold 1".
  for (auto e = positionsWith.rbegin(); e != positionsWith.rend(); ++e) {
    if (!first) counts += " and ";
    counts +=
        std::to_string(e->second) +
        (first ? (e->second == 1 ? " position holds " : " positions hold ")
               : (e->second == 1 ? " holds " : " hold ")) +
        std::to_string(e->first) +
        (first ? (e->first == 1 ? " slice" : " slices") : "");
    first = false;
  }
  std::string odd;
  int listed = 0;
  for (size_t s = 0; s < at.values.size(); ++s) {
    if (static_cast<int>(at.members[s].size()) == common) continue;
    // At most eight odd positions are spelled out, which keeps the message short for a long
    // series.
    if (listed == 8) {
      odd += ", ...";
      break;
    }
    odd += (listed ? ", " : "") + Number(at.values[s]) + " mm holds " +
           std::to_string(at.members[s].size());
    ++listed;
  }
  reason = counts + ": a frame is incomplete (by " + source + ": " + odd + ")";
  return false;
}

}  // namespace

// Positions are in the order of the slices. They come from one source for the whole series, never
// a mixture, as values from the two could not be compared. On failure they are all 0 and source is
// left untouched; source may be null.
bool SlicePositions(Series& slices, std::vector<double>& positions,
                    std::string* source) {
  const int n = slices.GetSize();
  positions.assign(n, 0.0);
  if (n == 0) return false;
  // Along the normal of the first slice's orientation, when every slice has
  // its position and orientation.
  double orient[6];
  bool byPatient =
      ReadVector(slices[0], DCM_ImageOrientationPatient, orient, 6);
  // The normal is the cross product of the row and column directions. For an axial slice, (1,0,0)
  // and (0,1,0) give (0,0,1), so the position along it is the patient z coordinate.
  double normal[3] = {orient[1] * orient[5] - orient[2] * orient[4],
                      orient[2] * orient[3] - orient[0] * orient[5],
                      orient[0] * orient[4] - orient[1] * orient[3]};
  const double length = std::sqrt(
      normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  // Parallel or zero direction vectors have no normal, and dividing by their length would be
  // meaningless.
  byPatient = byPatient && length > 1e-6;
  for (int k = 0; byPatient && k < n; ++k) {
    double p[3], o[6];
    if (!ReadVector(slices[k], DCM_ImagePositionPatient, p, 3) ||
        !ReadVector(slices[k], DCM_ImageOrientationPatient, o, 6)) {
      byPatient = false;
      break;
    }
    positions[k] =
        (p[0] * normal[0] + p[1] * normal[1] + p[2] * normal[2]) / length;
  }
  if (byPatient) {
    if (source) *source = "Image Position (Patient)";
    return true;
  }
  // Any positions already filled in from the patient geometry are overwritten here. One slice
  // without a location fails the whole series.
  for (int k = 0; k < n; ++k) {
    double location = 0;
    if (!ReadNumberKey(slices[k], DCM_SliceLocation, location)) {
      positions.assign(n, 0.0);
      return false;
    }
    positions[k] = location;
  }
  if (source) *source = "Slice Location";
  return true;
}

// Spacing is the mean gap and deviation the largest departure of a single gap from it: positions
// 0, 3 and 7 give 3.5 and 0.5. The result is false for fewer than two slices, for unknown
// positions, or when all slices lie at one position.
bool FrameSpacing(Series& frame, double& spacing, double& deviation) {
  std::vector<double> positions;
  if (frame.GetSize() < 2 || !SlicePositions(frame, positions, nullptr))
    return false;
  std::sort(positions.begin(), positions.end());
  const size_t n = positions.size();
  spacing = (positions[n - 1] - positions[0]) / static_cast<double>(n - 1);
  deviation = 0;
  for (size_t k = 1; k < n; ++k)
    deviation = std::max(deviation,
                         std::fabs(positions[k] - positions[k - 1] - spacing));
  return spacing > 0;
}

std::string OrderFrameSlices(Series& frame) {
  const int n = frame.GetSize();
  if (n < 2) return "";
  std::vector<double> positions;
  std::string source;
  if (!SlicePositions(frame, positions, &source) ||
      source != "Image Position (Patient)") {
    // Some slice is not placed in the patient: Slice Location alone orders.
    SortBySliceLocation(frame, false);
    return "";
  }
  std::vector<int> order(n);
  for (int k = 0; k < n; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return positions[a] < positions[b]; });

  // Slice Locations that run with the positions, up or down, give the same
  // order: it is kept, sense and all, so that such a series reads as it
  // always has.  Where they tie, position breaks the tie; where they do
  // not run with the positions at all, position decides, ascending along
  // the normal.  Both are said.
  std::vector<double> locations(n, 0.0);
  int unlocated = 0;
  for (int k = 0; k < n; ++k)
    if (!ReadNumberKey(frame[k], DCM_SliceLocation, locations[k])) ++unlocated;
  bool up = false, down = false, tie = false;
  for (int i = 1; i < n && unlocated == 0; ++i) {
    const double step = locations[order[i]] - locations[order[i - 1]];
    if (step > 0) up = true;
    if (step < 0) down = true;
    if (step == 0) tie = true;
  }
  if (unlocated == 0 && down && !up) std::reverse(order.begin(), order.end());
  std::string note;
  if (unlocated > 0 || tie || (up && down)) {
    note =
        "Slices ordered by Image Position (Patient) along the slice "
        "normal: ";
    if (unlocated == n)
      note += "they have no Slice Location";
    else if (unlocated > 0)
      note += std::to_string(unlocated) + " of " + std::to_string(n) +
              " slices have no Slice Location";
    else if (up && down)
      note += "their Slice Locations give another order";
    else
      note += "their Slice Locations do not tell them apart";
  }
  std::vector<DcmFileFormat*> slices(n);
  for (int k = 0; k < n; ++k) slices[k] = frame[order[k]];
  for (int k = 0; k < n; ++k) frame[k] = slices[k];
  return note;
}

// Returns the number of frames. An empty how means that the grouping of ExtractFrames was kept; 0
// with a reason means that no consistent grouping exists, and frames is then empty.
int FindFrames(Series& series, std::vector<Series>& frames, std::string& how,
               std::string& reason) {
  how.clear();
  reason.clear();
  // This call also sorts the series, so it must come before the positions are read: they and the
  // member indices refer to the order it leaves.
  const int count = ExtractFrames(series, frames);
  const int n = series.GetSize();
  if (count == 0) return 0;

  std::vector<double> positions;
  std::string source;
  if (!SlicePositions(series, positions, &source)) return count;
  Positions at = Cluster(series, positions);
  const int distinct = static_cast<int>(at.values.size());
  std::vector<double>& values = at.values;
  std::vector<std::vector<int>>& members = at.members;

  // The echo / pass grouping stands when every frame holds every position
  // once, by Image Position or by Slice Location: a series whose Slice
  // Locations give its frames is read as before.
  if (Consistent(frames, at)) return count;
  std::vector<double> locations(n, 0.0);
  bool located = true;
  // The loop stops at the first slice without a location, and the partly filled list is then not
  // used.
  for (int k = 0; k < n && located; ++k)
    located = ReadNumberKey(series[k], DCM_SliceLocation, locations[k]);
  if (located && Consistent(frames, Cluster(series, locations))) return count;

  // Every position must hold the same number of slices.
  if (!SameCountEverywhere(at, source, reason)) {
    frames.clear();
    return 0;
  }
  // All positions hold the same number of slices by now, so the first one gives the number of
  // frames.
  const int k = static_cast<int>(members[0].size());

  // Slices loaded for their keys alone take the ordering keys from their
  // files only now: most series never come this far.
  if (!LoadOrderingKeys(series, reason)) {
    frames.clear();
    return 0;
  }

  // The keys that every slice carries, in order of precedence.
  std::vector<std::vector<double>> keys(n, std::vector<double>(kKeyCount, 0));
  std::vector<bool> usable(kKeyCount, true);
  // A key missing from a single slice is dropped for the whole series, since slices with and
  // without it could not be ordered consistently.
  for (int i = 0; i < n; ++i)
    for (int key = 0; key < kKeyCount; ++key)
      if (usable[key] && !kOrderKeys[key].read(series[i], keys[i][key]))
        usable[key] = false;
  std::vector<bool> decided(kKeyCount, false);
  for (int s = 0; s < distinct; ++s) {
    std::vector<int>& m = members[s];
    auto compare = [&](int a, int b) {
      for (int key = 0; key < kKeyCount; ++key) {
        if (!usable[key] || keys[a][key] == keys[b][key]) continue;
        return keys[a][key] < keys[b][key] ? -1 : 1;
      }
      return 0;
    };
    std::stable_sort(m.begin(), m.end(),
                     [&](int a, int b) { return compare(a, b) < 0; });
    // Sorting puts slices with equal keys side by side, so comparing neighbours is enough to find
    // any that cannot be told apart.
    for (size_t i = 1; i < m.size(); ++i) {
      int key = 0;
      while (key < kKeyCount &&
             (!usable[key] || keys[m[i - 1]][key] == keys[m[i]][key]))
        ++key;
      if (key == kKeyCount) {
        reason = "the " + std::to_string(k) + " slices at " + source + " " +
                 Number(values[s]) +
                 " cannot be told apart (same Echo Numbers, temporal keys, "
                 "acquisition and Instance Number)";
        frames.clear();
        return 0;
      }
      // The first key on which two neighbours differ is the one that ordered them; only such keys
      // are named in the description.
      decided[key] = true;
    }
  }

  // The earlier grouping is replaced. Frame j takes the j-th slice of each position, in ascending
  // position: with echoes 1 and 2 at each position, frame 0 gets echo 1 and frame 1 echo 2.
  frames.assign(k, Series());
  for (int s = 0; s < distinct; ++s)
    for (int j = 0; j < k; ++j) frames[j].Add(series[members[s][j]]);
  // With one slice at each position no key was needed, so this case has a wording without key
  // names.
  if (k == 1) {
    how = "One frame found by " + source + ": each of " +
          std::to_string(distinct) +
          " positions holds one slice (the Instance Numbers do not follow "
          "the positions)";
    return 1;
  }
  std::string keyNames;
  for (int key = 0; key < kKeyCount; ++key)
    if (decided[key])
      keyNames += (keyNames.empty() ? "" : ", then ") +
                  std::string(kOrderKeys[key].name);
  how = std::to_string(k) + " frames found by " + source + ": each of " +
        std::to_string(distinct) + " positions holds " + std::to_string(k) +
        " slices, ordered by " + keyNames;
  return k;
}

}  // namespace dcmlib
