// NIfTI reader: the input is one NIfTI file, named .nii.gz when it starts
// with the gzip magic and .nii otherwise, read for its volumes and its
// voxel-to-patient mapping.  What an uncompressed single file read gives
// is compared with a decode of its bytes made here, from the header fields
// at their places and the voxels at vox_offset: a voxel that differs (a
// NaN lost, a shifted offset, a wrong byte order) is a finding.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzkit.h"
#include "ovrel/ovrelnifti.h"
#include "ovrel/ovrelvolume.h"

namespace {

// The header fields the comparison needs, read from the file's bytes.
struct Plain {
  bool bigEndian = false;
  int64_t dims[8] = {};
  int datatype = 0;
  int64_t offset = 0;
  double slope = 0, inter = 0;
};

uint64_t Field(const uint8_t* p, int bytes, bool bigEndian) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k)
    v = (v << 8) | p[bigEndian ? k : bytes - 1 - k];
  return v;
}

double Float(const uint8_t* p, int bytes, bool bigEndian) {
  const uint64_t bits = Field(p, bytes, bigEndian);
  if (bytes == 4) {
    const uint32_t b32 = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// False for anything but a single-file NIfTI-1 or NIfTI-2 header.
bool ReadPlain(const uint8_t* data, size_t size, Plain& h) {
  if (size < 540) return false;
  for (bool big : {false, true}) {
    const int64_t hdr = static_cast<int32_t>(Field(data, 4, big));
    if (hdr == 348 && std::memcmp(data + 344, "n+1\0", 4) == 0) {
      h.bigEndian = big;
      for (int i = 0; i < 8; ++i)
        h.dims[i] = static_cast<int16_t>(Field(data + 40 + 2 * i, 2, big));
      h.datatype = static_cast<int16_t>(Field(data + 70, 2, big));
      const double offset = Float(data + 108, 4, big);
      if (!(offset >= 0 && offset < 1e15)) return false;
      h.offset = static_cast<int64_t>(offset);
      h.slope = Float(data + 112, 4, big);
      h.inter = Float(data + 116, 4, big);
      return true;
    }
    if (hdr == 540 && std::memcmp(data + 4, "n+2\0", 4) == 0) {
      h.bigEndian = big;
      for (int i = 0; i < 8; ++i)
        h.dims[i] = static_cast<int64_t>(Field(data + 16 + 8 * i, 8, big));
      h.datatype = static_cast<int16_t>(Field(data + 12, 2, big));
      h.offset = static_cast<int64_t>(Field(data + 168, 8, big));
      h.slope = Float(data + 176, 8, big);
      h.inter = Float(data + 184, 8, big);
      return true;
    }
  }
  return false;
}

// Voxel i of the plain decode, or false for a type not compared here.
bool Voxel(const uint8_t* p, int datatype, bool big, double& v) {
  switch (datatype) {
    case 2:
      v = p[0];
      return true;
    case 256:
      v = static_cast<int8_t>(p[0]);
      return true;
    case 4:
      v = static_cast<int16_t>(Field(p, 2, big));
      return true;
    case 512:
      v = static_cast<uint16_t>(Field(p, 2, big));
      return true;
    case 8:
      v = static_cast<int32_t>(Field(p, 4, big));
      return true;
    case 768:
      v = static_cast<uint32_t>(Field(p, 4, big));
      return true;
    case 1024:
      v = static_cast<double>(static_cast<int64_t>(Field(p, 8, big)));
      return true;
    case 1280:
      v = static_cast<double>(Field(p, 8, big));
      return true;
    case 16:
      v = Float(p, 4, big);
      return true;
    case 64:
      v = Float(p, 8, big);
      return true;
    default:
      return false;
  }
}

int Bytes(int datatype) {
  switch (datatype) {
    case 2:
    case 256:
      return 1;
    case 4:
    case 512:
      return 2;
    case 8:
    case 768:
    case 16:
      return 4;
    default:
      return 8;
  }
}

// Aborts when the volumes read differ from the plain decode of data.
void Compare(const uint8_t* data, size_t size, const Volume* volumes,
             int frames) {
  Plain h;
  if (!ReadPlain(data, size, h)) return;
  double probe;
  if (!Voxel(data, h.datatype, false, probe)) return;
  const int64_t count = h.dims[0];
  int64_t n[4] = {1, 1, 1, 1};
  for (int i = 0; i < 4 && i < count; ++i) n[i] = h.dims[i + 1];
  const Volume& first = volumes[0];
  if (first.nx != n[0] || first.ny != n[1] || first.nz != n[2] ||
      frames != n[3])
    std::abort();
  // A slope of 0 or NaN means no scaling; an unset (NaN) intercept is 0.
  const bool scaled = h.slope != 0 && std::isfinite(h.slope);
  if (std::isnan(h.inter)) h.inter = 0;
  const int bytes = Bytes(h.datatype);
  const int64_t perFrame = n[0] * n[1] * n[2];
  for (int t = 0; t < frames; ++t)
    for (int64_t i = 0; i < perFrame; ++i) {
      const int64_t at = h.offset + (t * perFrame + i) * bytes;
      if (at < 0 || at + bytes > static_cast<int64_t>(size)) std::abort();
      double want = 0;
      Voxel(data + at, h.datatype, h.bigEndian, want);
      if (scaled) want = want * h.slope + h.inter;
      const double got = volumes[t].data[i];
      if (std::isnan(want) ? !std::isnan(got) : got != want) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string root = fuzzkit::Scratch() + "/vol";
  // Only one of the two names may exist, or the reader would find the
  // previous input's file.
  unlink((root + (gzip ? ".nii" : ".nii.gz")).c_str());
  const std::string name = root + (gzip ? ".nii.gz" : ".nii");
  fuzzkit::Put(name, data, size);

  if (!IsNiftiVolume(name.c_str())) return 0;
  int frames = 0;
  NiftiGeometry geometry;
  std::string reason;
  Volume* volumes = ReadNifti(name.c_str(), frames, geometry, reason);
  if (volumes != nullptr && !gzip) Compare(data, size, volumes, frames);
  delete[] volumes;
  return 0;
}
