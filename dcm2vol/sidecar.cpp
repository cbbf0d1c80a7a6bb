#include "dcm2vol/sidecar.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

using Series = OvrelArray<DcmFileFormat*>;
using Json = nlohmann::ordered_json;

// An attribute's text, all its values joined by '\', without the padding
// and spaces around it; "" when absent.
std::string Text(DcmFileFormat* slice, const DcmTagKey& tag) {
  OFString value;
  if (slice->getDataset()->findAndGetOFStringArray(tag, value).bad()) return "";
  std::string text = value.c_str();
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The text in UTF-8, as JSON holds it: the attribute's bytes under the
// series' Specific Character Set.  ASCII and UTF-8 are kept, Latin-1 is
// converted; a byte that is not valid UTF-8 under another character set
// becomes U+FFFD when the JSON is written.
std::string Utf8(DcmFileFormat* slice, const std::string& text) {
  OFString charset;
  slice->getDataset()->findAndGetOFStringArray(DCM_SpecificCharacterSet,
                                               charset);
  if (charset != "ISO_IR 100" && charset != "ISO 2022 IR 100") return text;
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A number as the whole text of a one-valued attribute; false when absent,
// not a number or not finite.
bool Number(DcmFileFormat* slice, const DcmTagKey& tag, double& value) {
  const std::string text = Text(slice, tag);
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  return end && *end == '\0' && std::isfinite(value);
}

// Seconds as the sidecar gives them: to the microsecond, the precision of
// a DICOM time, so that differences of times carry no rounding noise.
double Microseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

// A number that every slice of every frame must share to describe the
// volume.  `present` is false when no slice gives it; `shared` false when
// two slices give different values (or one gives none).
struct Shared {
  bool present = false;
  bool shared = true;
  double value = 0;
};

Shared SharedNumber(std::vector<Series>& frames, const DcmTagKey& tag) {
  Shared s;
  bool first = true;
  for (Series& frame : frames)
    for (int z = 0; z < frame.GetSize(); ++z) {
      double v = 0;
      const bool has = Number(frame[z], tag, v);
      if (first) {
        s.present = has;
        s.value = v;
        first = false;
      } else if (has != s.present || (has && v != s.value)) {
        s.shared = false;
      }
    }
  return s;
}

// The number of a key that every slice shares, scaled (1e-3: milliseconds
// to seconds; 0: an integer); a value that differs is left out and said so.
// Every quantity written is above 0: a 0 (what some scanners write for a
// time they do not give) or a fraction where an integer belongs is no
// value, and is left out.
void PutShared(Json& json, const char* key, std::vector<Series>& frames,
               const DcmTagKey& tag, const char* name, double scale,
               std::vector<std::string>& notes) {
  const Shared s = SharedNumber(frames, tag);
  if (!s.present && s.shared) return;
  if (!s.shared) {
    notes.push_back(std::string("The slices have different ") + name +
                    "s: the sidecar gives no " + key);
    return;
  }
  if (!(s.value > 0) || (scale == 0 && s.value != std::floor(s.value))) return;
  if (scale == 0)
    json[key] = static_cast<long long>(s.value);
  else
    json[key] = scale == 1 ? s.value : Microseconds(s.value * scale);
}

void PutText(Json& json, const char* key, DcmFileFormat* slice,
             const DcmTagKey& tag) {
  const std::string text = Text(slice, tag);
  if (!text.empty()) json[key] = Utf8(slice, text);
}

// A length or a field strength: above 0, as for PutShared.
void PutNumber(Json& json, const char* key, DcmFileFormat* slice,
               const DcmTagKey& tag) {
  double v = 0;
  if (Number(slice, tag, v) && v > 0) json[key] = v;
}

// Image Type as the list of its values.
void PutImageType(Json& json, DcmFileFormat* slice) {
  const std::string text = Text(slice, DCM_ImageType);
  if (text.empty()) return;
  Json values = Json::array();
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\\', start);
    std::string v = text.substr(start, end - start);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of(' ') + 1);
    values.push_back(v);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  json["ImageType"] = values;
}

// The Acquisition Times of a frame's slices in seconds since midnight, in
// the frame's order; empty unless every slice gives one.  A frame that
// runs over midnight has its later times counted on from the first day.
std::vector<double> AcquisitionTimes(Series& frame) {
  std::vector<double> times;
  for (int z = 0; z < frame.GetSize(); ++z) {
    double t = 0;
    if (!ParseDicomTime(Text(frame[z], DCM_AcquisitionTime), t)) return {};
    times.push_back(t);
  }
  if (times.empty()) return times;
  const auto range = std::minmax_element(times.begin(), times.end());
  if (*range.second - *range.first > 43200)
    for (double& t : times)
      if (t < 43200) t += 86400;
  return times;
}

std::string ClockText(double seconds) {
  const long long micro = std::llround(std::fmod(seconds, 86400) * 1e6);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld",
                micro / 3600000000LL, micro / 60000000LL % 60,
                micro / 1000000LL % 60, micro % 1000000LL);
  return text;
}

// AcquisitionTime (the first slice's of the first frame) and SliceTiming:
// when the slices of a frame were taken, from the first, in the order of
// the volume's planes.  Slice times are written only when they differ and
// all fall within one repetition, as they do for slices of one volume.
void PutTimes(Json& json, Series& frame0, double repetitionSeconds,
              std::vector<std::string>& notes) {
  const std::vector<double> times = AcquisitionTimes(frame0);
  if (times.empty()) return;
  const auto range = std::minmax_element(times.begin(), times.end());
  json["AcquisitionTime"] = ClockText(*range.first);
  if (*range.second == *range.first) return;
  if (repetitionSeconds > 0 &&
      *range.second - *range.first >= repetitionSeconds) {
    notes.push_back(
        "The slices' Acquisition Times span more than one Repetition Time: "
        "the sidecar gives no SliceTiming");
    return;
  }
  Json timing = Json::array();
  for (double t : times) timing.push_back(Microseconds(t - *range.first));
  json["SliceTiming"] = timing;
}

}  // namespace

bool ParseDicomTime(const std::string& text, double& seconds) {
  std::string digits;
  size_t i = 0;
  // "HH:MM:SS" is an older form of "HHMMSS": the colons are dropped.
  for (; i < text.size() && text[i] != '.'; ++i) {
    if (text[i] == ':') continue;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    digits += text[i];
  }
  if (digits.size() != 2 && digits.size() != 4 && digits.size() != 6)
    return false;
  const int hours = std::stoi(digits.substr(0, 2));
  const int minutes = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
  const int secs = digits.size() >= 6 ? std::stoi(digits.substr(4, 2)) : 0;
  if (hours > 23 || minutes > 59 || secs > 60) return false;
  double fraction = 0, scale = 0.1;
  if (i < text.size()) {
    if (digits.size() != 6 || i + 1 == text.size() || text.size() - i > 7)
      return false;
    for (++i; i < text.size(); ++i, scale /= 10) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      fraction += (text[i] - '0') * scale;
    }
  }
  seconds = hours * 3600.0 + minutes * 60.0 + secs + fraction;
  return true;
}

Sidecar MakeSidecar(std::vector<Series>& frames, const std::string& program,
                    const std::string& version) {
  Sidecar out;
  Json json = Json::object();
  if (frames.empty() || frames[0].GetSize() < 1) return out;
  DcmFileFormat* first = frames[0][0];

  PutText(json, "Modality", first, DCM_Modality);
  PutNumber(json, "MagneticFieldStrength", first, DCM_MagneticFieldStrength);
  PutText(json, "Manufacturer", first, DCM_Manufacturer);
  PutText(json, "ManufacturersModelName", first, DCM_ManufacturerModelName);
  PutText(json, "InstitutionName", first, DCM_InstitutionName);
  PutText(json, "SeriesDescription", first, DCM_SeriesDescription);
  PutText(json, "ProtocolName", first, DCM_ProtocolName);
  PutImageType(json, first);
  double number = 0;
  if (Number(first, DCM_SeriesNumber, number) && number == std::floor(number))
    json["SeriesNumber"] = static_cast<long long>(number);

  const Shared tr = SharedNumber(frames, DCM_RepetitionTime);
  if (tr.present && tr.shared && tr.value > 0)
    out.repetitionSeconds = Microseconds(tr.value / 1000);
  PutTimes(json, frames[0], out.repetitionSeconds, out.notes);
  PutShared(json, "RepetitionTime", frames, DCM_RepetitionTime,
            "Repetition Time", 1e-3, out.notes);
  PutShared(json, "EchoTime", frames, DCM_EchoTime, "Echo Time", 1e-3,
            out.notes);
  PutShared(json, "InversionTime", frames, DCM_InversionTime, "Inversion Time",
            1e-3, out.notes);
  PutShared(json, "FlipAngle", frames, DCM_FlipAngle, "Flip Angle", 1,
            out.notes);
  PutShared(json, "EchoNumber", frames, DCM_EchoNumbers, "Echo Number", 0,
            out.notes);
  PutNumber(json, "SliceThickness", first, DCM_SliceThickness);
  PutNumber(json, "SpacingBetweenSlices", first, DCM_SpacingBetweenSlices);

  // Plane k of the volume is slice k, voxel (i, j) its column i and row j:
  // phase encoded along a row runs along i, along a column along j.  The
  // attribute gives no sense along the axis, so the axis alone is written.
  const std::string phase = Text(first, DCM_InPlanePhaseEncodingDirection);
  if (phase == "ROW") json["PhaseEncodingAxis"] = "i";
  if (phase == "COL") json["PhaseEncodingAxis"] = "j";

  json["ConversionSoftware"] = program;
  json["ConversionSoftwareVersion"] = version;
  out.text = json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  return out;
}
