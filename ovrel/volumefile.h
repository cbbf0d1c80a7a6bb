// Volume files by name, in every format the library knows: NIfTI-1 and
// NIfTI-2 (.nii, .nii.gz, .hdr/.img pairs with the NIfTI magic), ANALYZE
// 7.5 pairs (.hdr/.img) and 4dfp images (.4dfp.ifh/.4dfp.img).  The format
// of a name is found here, once; commands read and write volumes through
// these functions and never call a format reader or the NIfTI library.
//
// Reading: OpenVolumeFile(name, rules, file, reason).  A name leading to a
// header with the NIfTI magic is read as NIfTI, every frame.  Any other
// name keeps the rules of the ANALYZE and 4dfp readers: one frame wanted,
// a 4dfp image is tried first (by the root or by its .4dfp.img/.4dfp.ifh
// names, unless rules.analyzeOnly) and then an ANALYZE pair, each giving
// the first frame of a 4-D file; several frames wanted, a 4-D ANALYZE pair.
//
// Writing: WriteVolumeFile(root, frames, count, out, written, reason)
// writes every file under a temporary name in the destination folder and
// renames it when all are complete; on failure the temporary files are
// removed, and files already there under the final names stay as they were.
#ifndef OVREL_VOLUMEFILE_H
#define OVREL_VOLUMEFILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ovrel/TRX/Getifh.h"
#include "ovrel/ovrelnifti.h"
#include "ovrel/ovrelvolume.h"

enum class VolumeFormat {
  kNone,
  kNifti,      // one file, .nii
  kNiftiGz,    // one file, .nii.gz
  kNiftiPair,  // .hdr/.img with the NIfTI magic
  kAnalyze,    // ANALYZE 7.5 .hdr/.img
  kFourdfp,    // .4dfp.ifh/.4dfp.img (and the ANALYZE .4dfp.hdr beside it)
};

inline bool IsNiftiFormat(VolumeFormat f) {
  return f == VolumeFormat::kNifti || f == VolumeFormat::kNiftiGz ||
         f == VolumeFormat::kNiftiPair;
}

// "NIfTI", "NIfTI (.nii.gz)", "NIfTI pair", "ANALYZE 7.5", "4dfp".
const char* VolumeFormatName(VolumeFormat format);

// NIfTI's form code of coordinates from the scanner's patient axes.
constexpr int kFormScannerAnat = 1;

// The NIfTI voxel-to-patient mappings (RAS+ millimetres from voxel
// indices) as the header holds them; a code of 0 means absent.
struct NiftiForms {
  int sformCode = 0;
  double sform[4][4] = {};
  int qformCode = 0;
  double qform[4][4] = {};
};

// Where the voxels of a volume lie in patient space, whatever its format:
// the mapping from voxel indices (i, j, k, 1) to RAS+ millimetres, and
// whether the file gives one that places its voxels.  A format that keeps
// positions fills it when it reads a file; placing a volume on a reference
// asks only this, never the format.
struct VoxelMapping {
  // The format can hold a mapping (a file of it without one is told so).
  bool carried = false;
  // The file's mapping places the voxels and is taken.
  bool known = false;
  double toRas[4][4] = {};
  // For messages: where the format keeps a mapping ("NIfTI header"), what
  // a file of it without one lacks ("neither an sform nor a qform"), and
  // what the mapping taken was read from ("NIfTI sform").
  std::string header;
  std::string missing;
  std::string source;
};

// A volume file as read.
struct VolumeFile {
  VolumeFormat format = VolumeFormat::kNone;
  // The file the frames came from (the header for pairs, the root for a
  // 4dfp image).
  std::string path;
  // The frames read: a new[] array of `frameCount` volumes of equal size,
  // with their voxel size when the header gives one.
  std::unique_ptr<Volume[]> frames;
  int frameCount = 0;
  // How many frames the file holds (more than read when one was wanted).
  int fileFrames = 0;
  // Where the voxels lie (NIfTI: its sform, else its qform).
  VoxelMapping mapping;
  // NIfTI: both forms as stored, for writing outputs that overlay the input.
  NiftiForms forms;
  // NIfTI: the header's scl_slope and scl_inter as stored.  When `scaled`
  // (a finite slope other than 0), the frames hold stored * slope + inter.
  bool scaled = false;
  double sclSlope = 0;
  double sclInter = 0;
  // 4dfp: the header record, for writing outputs in the input's geometry.
  IFH ifh = {};
};

struct VolumeReadRules {
  // Not NIfTI: read only ANALYZE 7.5 (no 4dfp attempt).
  bool analyzeOnly = false;
  // Not NIfTI: true reads one 3-D volume (4dfp first, then ANALYZE, the
  // first frame of a 4-D file); false every frame of a 4-D ANALYZE pair.
  bool oneFrame = true;
};

// A volume file opened for reading a frame, or a plane, at a time: the
// headers are read and checked as OpenVolumeFile checks them, the voxels
// only when asked for, so that a run need not hold the whole volume.
class VolumeStream {
 public:
  VolumeStream() = default;
  VolumeStream(const VolumeStream&) = delete;
  VolumeStream& operator=(const VolumeStream&) = delete;

  // What OpenVolumeFile gives, without the voxels (`file.frames` is null).
  const VolumeFile& File() const { return file_; }
  // The size of every frame, and its voxel size when known (no voxels).
  int nx() const { return nx_; }
  int ny() const { return ny_; }
  int nz() const { return nz_; }
  void CopyShape(Volume& v) const;
  // Bytes that every frame of the file takes as doubles, read at once.
  size_t WholeBytes() const;
  // True when planes can be read one by one, in any order and from
  // several threads at once (an uncompressed file); false when only
  // whole frames can, in order (a compressed file, a 4dfp image).
  bool ByPlane() const { return byPlane_; }
  // Frame f (0-based, below File().frameCount) into v.  A compressed file
  // gives its frames in order only.  False, with the reason naming the
  // file (and, for a file of several frames, the frame).
  bool ReadFrame(int f, Volume& v, std::string& reason);
  // Plane z of frame f, as a volume of one plane; only when ByPlane().
  bool ReadPlane(int f, int z, Volume& plane, std::string& reason);
  // Reads what is left of a compressed file to its end, for its check,
  // when no more frames are wanted: a damaged stream is an error even
  // when the damage lies past them.
  bool Finish(std::string& reason);

 private:
  friend bool OpenVolumeStream(const char* name, const VolumeReadRules& rules,
                               VolumeStream& stream, std::string& reason);
  bool Read(int f, int z, int64_t first, int64_t count, double* out,
            std::string& reason);
  void Reset();

  VolumeFile file_;
  int nx_ = 0, ny_ = 0, nz_ = 0;
  double dx_ = 0, dy_ = 0, dz_ = 0;
  bool hasVoxelSize_ = false;
  bool byPlane_ = false;
  NiftiLayout nifti_;
  std::unique_ptr<NiftiVoxels> niftiVoxels_;
  std::unique_ptr<AnalyzeLayout> analyze_;
  // A 4dfp image, read whole when opened.
  std::unique_ptr<Volume[]> whole_;
};

// Opens the volume `name` as OpenVolumeFile reads it, with the same
// checks, messages and reasons for a file that cannot be read, but reads
// no voxel.
bool OpenVolumeStream(const char* name, const VolumeReadRules& rules,
                      VolumeStream& stream, std::string& reason);

// What the header of a volume says of its size, as doubles in memory.
struct VolumeSize {
  size_t planeBytes = 0;  // one plane
  size_t frameBytes = 0;  // one frame
  size_t wholeBytes = 0;  // every frame of the file
  bool byPlane = false;   // uncompressed: planes can be read one by one
};

// Reads the size of the NIfTI or ANALYZE 7.5 volume `name` from its header
// alone, quietly, before the volume is opened.  False when it cannot be
// told (no such header, a 4dfp image, a header that the readers would
// refuse); the readers say why when the volume is opened.
bool PeekVolumeSize(const char* name, VolumeSize& size);

// Reads the volume `name`.  False when no reader could read it: `reason`
// then says why for NIfTI names; the ANALYZE and 4dfp readers have printed
// their own messages on standard error, and `file.format` is kNone.
bool OpenVolumeFile(const char* name, const VolumeReadRules& rules,
                    VolumeFile& file, std::string& reason);

// "" when `name` exists, or a file of a volume format under it or its root
// (name.hdr, name.nii.gz, name.4dfp.ifh, ...); otherwise the error
// "<name>: no such file", which names the volume as typed.
std::string MissingVolumeProblem(const char* name);

// True when `name` leads to a header with the NIfTI magic, the names that
// OpenVolumeFile reads as NIfTI.
bool IsNiftiName(const char* name);

// How to write a volume.
struct VolumeOutput {
  VolumeFormat format = VolumeFormat::kNiftiGz;
  // NIfTI: the mappings to store (codes 0: none).
  NiftiForms forms;
  // NIfTI: scl_slope and scl_inter to store with the voxels as they are
  // (0 and 0: none).
  double sclSlope = 0;
  double sclInter = 0;
  // 4dfp: the header record to write (matrix size, byte order and the
  // number format are set by the writer); orientation 0 leaves the
  // orientation line out.
  IFH ifh = {};
  // The program named in a 4dfp header.
  std::string program;
  // NIfTI of several frames: the time between frames in seconds, stored as
  // pixdim[4] with seconds as the time unit (0: unknown, pixdim[4] 1 and
  // no time unit).
  double frameSeconds = 0;
  // NIfTI: a text written beside the volume as <root>.json, under a
  // temporary name and renamed with the volume ("": none).
  std::string sidecar;
};

// Writes `count` equally sized frames as `root` plus the format's
// extensions, 32-bit float voxels, with a 3-D header for one frame and a
// 4-D header for several.  `written` lists the files made (the sidecar,
// when there is one, last).  False, with
// the reason naming the file, when a file cannot be written completely;
// nothing is then left under a final name that was not there before.
bool WriteVolumeFile(const std::string& root, const Volume* frames, int count,
                     const VolumeOutput& out, std::vector<std::string>& written,
                     std::string& reason);

// The format that a name's extension asks for (.nii.gz, .nii, .hdr/.img:
// ANALYZE, .4dfp.img/.4dfp.ifh: 4dfp), or kNone when it has none of them.
VolumeFormat FormatOfName(const std::string& name);

// A name without the format's extension it ends with (.nii.gz, .nii,
// .4dfp.img, .4dfp.ifh, .hdr, .img), or unchanged when it ends with none.
std::string StripVolumeExtension(const std::string& name);

// A volume name without its format's extension: .nii.gz, .nii, .4dfp.img,
// .4dfp.ifh, .hdr, .img are cut ("x.nii.gz" gives "x").  Other names are
// cut at the '.' of their last path component, as the command line has
// always cut them; a name without one is kept.
std::string VolumeRoot(const std::string& name);

#endif  // OVREL_VOLUMEFILE_H
