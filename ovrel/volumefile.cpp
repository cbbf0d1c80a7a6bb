#include "ovrel/volumefile.h"

#include <dirent.h>
#include <nifti2_io.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "options/consoleconfig.h"
#include "ovrel/ovrelanalyze.h"
#include "ovrel/regularfile.h"
#include "ovrel/voxelbuffer.h"

namespace {

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() > n && text.compare(text.size() - n, n, tail) == 0;
}

// The root as the command line has always cut it: at the '.' of the last
// path component.
std::string CutAtLastDot(const std::string& name) {
  std::vector<char> root(name.size() + 1);
  ConsoleConfig::GetRoot(name.c_str(), root.data());
  return root.data();
}

// --- Reading ---------------------------------------------------------------

struct ImageDeleter {
  void operator()(nifti_image* nim) const { nifti_image_free(nim); }
};
using Image = std::unique_ptr<nifti_image, ImageDeleter>;

void CopyMatrix(const nifti_dmat44& from, double to[4][4]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) to[r][c] = from.m[r][c];
}

// A NIfTI header's placement as the format-neutral mapping.
VoxelMapping MappingOf(const NiftiGeometry& geometry) {
  VoxelMapping mapping;
  mapping.carried = true;
  mapping.known = geometry.known;
  mapping.header = "NIfTI header";
  mapping.missing = "neither an sform nor a qform";
  if (!geometry.known) return mapping;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) mapping.toRas[r][c] = geometry.toRas[r][c];
  mapping.source = std::string("NIfTI ") + geometry.source;
  return mapping;
}

// The NIfTI header is checked by the NIfTI reader and read once more (it
// has passed the reader's checks) for what the reader does not hand back:
// the file kind, both forms and the scaling as stored.
bool OpenNiftiStream(const char* name, VolumeFile& file, NiftiLayout& layout,
                     std::unique_ptr<NiftiVoxels>& voxels,
                     std::string& reason) {
  NiftiGeometry geometry;
  if (!OpenNifti(name, layout, geometry, reason)) return false;
  file.mapping = MappingOf(geometry);
  file.frameCount = file.fileFrames = layout.frames;
  nifti_set_debug_level(0);
  std::unique_ptr<char, decltype(&std::free)> hdr(nifti_findhdrname(name),
                                                  &std::free);
  Image nim(hdr ? nifti_image_read(hdr.get(), 0) : nullptr);
  if (!nim) {
    reason = std::string(name) + ": the NIfTI header cannot be read again";
    return false;
  }
  file.path = hdr.get();
  const bool pair = nim->nifti_type == NIFTI_FTYPE_NIFTI1_2 ||
                    nim->nifti_type == NIFTI_FTYPE_NIFTI2_2;
  file.format = pair                         ? VolumeFormat::kNiftiPair
                : EndsWith(file.path, ".gz") ? VolumeFormat::kNiftiGz
                                             : VolumeFormat::kNifti;
  file.forms.sformCode = nim->sform_code;
  CopyMatrix(nim->sto_xyz, file.forms.sform);
  file.forms.qformCode = nim->qform_code;
  CopyMatrix(nim->qto_xyz, file.forms.qform);
  file.sclSlope = nim->scl_slope;
  file.sclInter = nim->scl_inter;
  file.scaled = nim->scl_slope != 0 && std::isfinite(nim->scl_slope) &&
                std::isfinite(nim->scl_inter);
  voxels.reset(new NiftiVoxels);
  std::string problem;
  if (!voxels->Open(layout, problem)) {
    reason = layout.image + ": " + problem;
    return false;
  }
  return true;
}

// True when the 4dfp header that Volume::Read4dfp(root) opens exists.
// Attempts without one are skipped: they could only fail, and would print a
// read error on a run that then succeeds.  One that exists but is no
// regular file is tried, so that the reader names it.
bool Has4dfpHeader(const std::string& root) {
  const std::string probe = root + ".4dfp.ifh";
  std::vector<char> base(probe.size() + 1);
  getroot(probe.c_str(), base.data());
  struct stat st;
  return stat((std::string(base.data()) + ".4dfp.ifh").c_str(), &st) == 0;
}

// The ANALYZE header of `name`, read quietly; false when it cannot be.
bool AnalyzeHeader(const char* name, Analyze& a) {
  char hdrName[Analyze::NAME_BUF], imgName[Analyze::NAME_BUF];
  return a.GetFileNames(name, hdrName, imgName) && a.ReadHeader(hdrName);
}

// The frames an ANALYZE header declares (1 without a fourth dimension),
// and its voxel size when all three are positive.
int AnalyzeFrames(const Analyze& a) {
  return a.hdr.dim[0] >= 4 && a.hdr.dim[4] > 1 ? a.hdr.dim[4] : 1;
}

void AnalyzeVoxelSize(const Analyze& a, Volume& v) {
  const float* p = a.hdr.pixdim;
  if (p[1] > 0 && p[2] > 0 && p[3] > 0 && std::isfinite(p[1]) &&
      std::isfinite(p[2]) && std::isfinite(p[3])) {
    v.dx = p[1];
    v.dy = p[2];
    v.dz = p[3];
    v.hasVoxelSize = true;
  }
}

// One 3-D volume: 4dfp first (unless analyzeOnly), then ANALYZE 7.5.  A
// 4dfp image may also be named by its files, vol.4dfp.img or vol.4dfp.ifh.
// Both readers take the first frame of a 4-D file.  A 4dfp image is read
// whole into `whole`; of an ANALYZE pair only the header.
bool OpenOneFrame(const char* name, bool analyzeOnly, VolumeFile& file,
                  std::unique_ptr<Volume[]>& whole,
                  std::unique_ptr<AnalyzeLayout>& analyze) {
  file.frameCount = file.fileFrames = 1;
  const std::string root = CutAtLastDot(name);
  if (!analyzeOnly) {
    std::vector<std::string> roots;
    const std::string typed = name;
    if (EndsWith(typed, ".4dfp.img") || EndsWith(typed, ".4dfp.ifh"))
      roots.push_back(typed.substr(0, typed.size() - 9));
    roots.push_back(root);
    roots.push_back(root + ".4dfp");
    whole.reset(new Volume[1]);
    Volume& v = whole[0];
    std::vector<std::string> tried;  // roots that reduce to one header
    for (const std::string& r : roots) {
      std::vector<char> base(r.size() + 10);
      getroot((r + ".4dfp.ifh").c_str(), base.data());
      if (std::find(tried.begin(), tried.end(), base.data()) != tried.end())
        continue;
      tried.push_back(base.data());
      if (Has4dfpHeader(r) && v.Read4dfp(r.c_str(), file.ifh)) {
        file.format = VolumeFormat::kFourdfp;
        file.path = r;
        file.fileFrames =
            file.ifh.matrix_size[3] > 1 ? file.ifh.matrix_size[3] : 1;
        const float* mm = file.ifh.scaling_factor;
        if (mm[0] > 0 && mm[1] > 0 && mm[2] > 0) {
          v.dx = mm[0];
          v.dy = mm[1];
          v.dz = mm[2];
          v.hasVoxelSize = true;
        }
        return true;
      }
    }
    whole.reset();
  }
  for (const std::string& r : {root, root + ".4dint"}) {
    analyze.reset(new AnalyzeLayout);
    if (OpenAnalyze(r.c_str(), false, *analyze)) {
      file.format = VolumeFormat::kAnalyze;
      file.path = r + ".hdr";
      Analyze a;
      if (AnalyzeHeader(r.c_str(), a)) file.fileFrames = AnalyzeFrames(a);
      return true;
    }
  }
  analyze.reset();
  file.frameCount = file.fileFrames = 0;
  return false;
}

bool OpenAllFrames(const char* name, VolumeFile& file,
                   std::unique_ptr<AnalyzeLayout>& analyze) {
  analyze.reset(new AnalyzeLayout);
  if (!OpenAnalyze(name, true, *analyze)) {
    analyze.reset();
    return false;
  }
  file.format = VolumeFormat::kAnalyze;
  file.frameCount = file.fileFrames = analyze->frames;
  char hdrName[Analyze::NAME_BUF], imgName[Analyze::NAME_BUF];
  Analyze a;
  if (a.GetFileNames(name, hdrName, imgName)) file.path = hdrName;
  return true;
}

// What keeps the files of a volume name from being read, when it is plain
// ("vol.hdr: No such file or directory"): the first header the readers
// look for, when no candidate exists, or a candidate that exists but is no
// regular file.  Empty when the files are there (the readers said why).
std::string MissingFile(const char* name, const VolumeReadRules& rules) {
  const std::string root = CutAtLastDot(name);
  std::vector<std::string> candidates;
  if (!rules.analyzeOnly && rules.oneFrame) {
    const std::string typed = name;
    if (EndsWith(typed, ".4dfp.img") || EndsWith(typed, ".4dfp.ifh"))
      candidates.push_back(typed.substr(0, typed.size() - 9) + ".4dfp.ifh");
    candidates.push_back(root + ".4dfp.ifh");
  }
  candidates.push_back(root + ".hdr");
  candidates.push_back(root + ".img");
  bool any = false;
  for (const std::string& c : candidates) {
    struct stat st;
    if (stat(c.c_str(), &st) != 0) {
      if (errno != ENOENT) return " (" + c + ": " + std::strerror(errno) + ")";
      continue;
    }
    any = true;
    if (!S_ISREG(st.st_mode)) return c + ": not a regular file";
  }
  if (any) return "";
  return candidates[0] + ": " + std::strerror(ENOENT);
}

// --- Writing ---------------------------------------------------------------

// A set of files written under temporary names, renamed to their final
// names by Commit; whatever is not committed is removed.  The temporary
// files live in a folder of their own that this process made (mode 0700)
// beside the final names: the writers open their files by name, and in
// that folder no other process can have put a file or a link to be
// written through.
class PendingFiles {
 public:
  ~PendingFiles() {
    for (const Entry& e : entries_) std::remove(e.temp.c_str());
    if (!folder_.empty()) {
      // Anything else a writer left there goes too.
      if (DIR* dir = opendir(folder_.c_str())) {
        while (const dirent* entry = readdir(dir))
          if (std::strcmp(entry->d_name, ".") != 0 &&
              std::strcmp(entry->d_name, "..") != 0)
            unlinkat(dirfd(dir), entry->d_name, 0);
        closedir(dir);
      }
      rmdir(folder_.c_str());
    }
  }
  // Makes the temporary folder beside `root` (in its folder); false, with
  // the reason, when the folder does not take a new entry.
  bool Start(const std::string& root, std::string& reason) {
    const size_t slash = root.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "" : root.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? root : root.substr(slash + 1);
    std::string pattern = folder + "." + base + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      reason = (folder.empty() ? std::string(".") : folder) +
               ": cannot create a file there: " + std::strerror(errno);
      return false;
    }
    folder_ = name.data();
    root_ = folder_ + "/" + base;
    return true;
  }
  const std::string& TempRoot() const { return root_; }
  // The file `temp` becomes `final` on Commit.
  void Add(const std::string& temp, const std::string& final) {
    entries_.push_back({temp, final});
  }
  // Renames in the order added (data files first, the header that names
  // them last); `written` lists the headers first.  False, with the
  // reason, when a rename fails.
  bool Commit(std::vector<std::string>& written, std::string& reason) {
    // A final name taken by a folder or another non-file would stop the
    // renames half-way: it is found before the first.
    for (const Entry& e : entries_) {
      struct stat st;
      if (lstat(e.final.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
          !S_ISLNK(st.st_mode)) {
        reason = e.final + ": cannot be written: not a regular file";
        return false;
      }
    }
    for (size_t k = 0; k < entries_.size(); ++k) {
      const Entry& e = entries_[k];
      if (std::rename(e.temp.c_str(), e.final.c_str()) != 0) {
        reason = e.final + ": cannot be written: " + std::strerror(errno);
        entries_.erase(entries_.begin(), entries_.begin() + k);
        return false;
      }
      written.insert(written.begin(), e.final);
    }
    entries_.clear();
    return true;
  }

 private:
  struct Entry {
    std::string temp, final;
  };
  std::vector<Entry> entries_;
  std::string folder_, root_;
};

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The reason a file could not be written: the system's when there is one.
std::string WriteFailure(const std::string& final, int error) {
  return final + ": cannot be written completely" +
         (error ? std::string(": ") + std::strerror(error) : std::string());
}

// Writes `text` as the new file `temp` (never through a link or over a
// file: it is created here), to become `final` on commit.
bool WriteText(const std::string& text, const std::string& temp,
               const std::string& final, PendingFiles& pending,
               std::string& reason) {
  const int fd =
      open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) {
    reason = WriteFailure(final, errno);
    return false;
  }
  pending.Add(temp, final);
  int error = 0;
  for (size_t done = 0; done < text.size() && !error;) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error = n < 0 ? errno : EIO;
    else
      done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && !error) error = errno ? errno : EIO;
  if (error) {
    reason = WriteFailure(final, error);
    return false;
  }
  return true;
}

// Fills a NIfTI image of float voxels from the frames.
Image MakeImage(const Volume* frames, int count, const VolumeOutput& out) {
  const Volume& v = frames[0];
  int64_t dims[8] = {count > 1 ? 4 : 3, v.nx, v.ny, v.nz, count, 1, 1, 1};
  // The pixel buffer is every value written below: it is not cleared
  // first, and asks for huge pages (nifti_image_free releases it).
  Image nim(nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 0));
  if (!nim) return nim;
  nim->data = ovrel_internal::AllocateImageBytes(
      static_cast<size_t>(nim->nvox) * static_cast<size_t>(nim->nbyper));
  if (!nim->data) return Image();
  // Dimensions beyond the count hold 1, as readers expect of them.
  for (int k = static_cast<int>(dims[0]) + 1; k <= 7; ++k) nim->dim[k] = 1;
  nim->nu = nim->nv = nim->nw = 1;
  nim->nt = count;
  float* data = static_cast<float*>(nim->data);
  const size_t n = static_cast<size_t>(v.nvox);
  for (int f = 0; f < count; ++f)
    for (size_t i = 0; i < n; ++i)
      data[f * n + i] = static_cast<float>(frames[f].data[i]);
  if (v.hasVoxelSize) {
    nim->dx = nim->pixdim[1] = v.dx;
    nim->dy = nim->pixdim[2] = v.dy;
    nim->dz = nim->pixdim[3] = v.dz;
  }
  nim->xyz_units = NIFTI_UNITS_MM;
  if (count > 1 && out.frameSeconds > 0 && std::isfinite(out.frameSeconds)) {
    nim->dt = nim->pixdim[4] = static_cast<float>(out.frameSeconds);
    nim->time_units = NIFTI_UNITS_SEC;
  }
  if (out.sclSlope != 0) {
    nim->scl_slope = out.sclSlope;
    nim->scl_inter = out.sclInter;
  }
  nim->sform_code = out.forms.sformCode;
  nim->qform_code = out.forms.qformCode;
  nifti_dmat44 m;
  if (out.forms.sformCode > 0) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m.m[r][c] = out.forms.sform[r][c];
    nim->sto_xyz = m;
    nim->sto_ijk = nifti_dmat44_inverse(m);
  }
  if (out.forms.qformCode > 0) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m.m[r][c] = out.forms.qform[r][c];
    double dx, dy, dz;
    nifti_dmat44_to_quatern(m, &nim->quatern_b, &nim->quatern_c,
                            &nim->quatern_d, &nim->qoffset_x, &nim->qoffset_y,
                            &nim->qoffset_z, &dx, &dy, &dz, &nim->qfac);
    // The qform's voxel size is that of its mapping, as NIfTI defines it.
    nim->dx = nim->pixdim[1] = dx;
    nim->dy = nim->pixdim[2] = dy;
    nim->dz = nim->pixdim[3] = dz;
    nim->pixdim[0] = nim->qfac;
    nim->qto_xyz = nifti_quatern_to_dmat44(
        nim->quatern_b, nim->quatern_c, nim->quatern_d, nim->qoffset_x,
        nim->qoffset_y, nim->qoffset_z, nim->dx, nim->dy, nim->dz, nim->qfac);
    nim->qto_ijk = nifti_dmat44_inverse(nim->qto_xyz);
  }
  return nim;
}

// Writes the image under `prefix` (whose extension picks the files) as
// `type`; the files become `finalImage` (and, for a pair, `finalHeader`)
// when the pending set is committed.  The library writes the header and
// hands back the open image file; the voxels are written here, so that a
// short write or a failed close (a full disk, a file-size limit) is seen
// and reported rather than printed by the library.
bool WriteImage(nifti_image* nim, const std::string& prefix, int type,
                PendingFiles& pending, const std::string& finalHeader,
                const std::string& finalImage, std::string& reason) {
  nifti_set_debug_level(0);
  nim->nifti_type = type;
  if (nifti_set_filenames(nim, prefix.c_str(), 0, 1) != 0) {
    reason = finalHeader + ": the NIfTI library does not take this name";
    return false;
  }
  const std::string file = nim->fname, image = nim->iname;
  const bool single = file == image;
  pending.Add(image, finalImage);
  if (!single) pending.Add(file, finalHeader);
  errno = 0;
  znzFile fp = nifti_image_write_hdr_img(nim, 2, "wb");
  if (znz_isnull(fp)) {
    reason = WriteFailure(finalHeader, errno);
    return false;
  }
  const size_t bytes = static_cast<size_t>(nim->nvox) * nim->nbyper;
  const char* data = static_cast<const char*>(nim->data);
  const size_t kChunk = size_t(1) << 20;
  int error = 0;
  for (size_t done = 0; done < bytes && !error;) {
    const size_t n = std::min(kChunk, bytes - done);
    errno = 0;
    if (znzwrite(data + done, 1, n, fp) != n) error = errno ? errno : EIO;
    done += n;
  }
  errno = 0;
  if (znzclose(fp) != 0 && !error) error = errno ? errno : EIO;
  if (error) {
    reason = WriteFailure(finalImage, error);
    return false;
  }
  // Uncompressed files are checked for their full size as well.
  if (EndsWith(image, ".gz")) return true;
  const long long headerBytes =
      type == NIFTI_FTYPE_NIFTI2_1 || type == NIFTI_FTYPE_NIFTI2_2 ? 540 : 348;
  const long long offset = single ? nim->iname_offset : 0;
  if (!single && FileSize(file) < headerBytes) {
    reason = WriteFailure(finalHeader, 0);
    return false;
  }
  if (FileSize(image) < offset + static_cast<long long>(bytes)) {
    reason = WriteFailure(finalImage, 0);
    return false;
  }
  return true;
}

bool SameSize(const Volume* frames, int count, std::string& reason,
              const std::string& root) {
  if (count < 1 || !frames || frames[0].nvox <= 0) {
    reason = root + ": there is no volume to write";
    return false;
  }
  for (int f = 1; f < count; ++f)
    if (frames[f].nx != frames[0].nx || frames[f].ny != frames[0].ny ||
        frames[f].nz != frames[0].nz) {
      reason = root + ": frame " + std::to_string(f + 1) +
               " has another size than frame 1";
      return false;
    }
  return true;
}

// The NIfTI file kind for a format and a size: NIfTI-1 while every
// dimension fits its 16-bit fields, else NIfTI-2.
int NiftiType(VolumeFormat format, const Volume& v, int count) {
  const bool big =
      v.nx > SHRT_MAX || v.ny > SHRT_MAX || v.nz > SHRT_MAX || count > SHRT_MAX;
  if (format == VolumeFormat::kNiftiPair)
    return big ? NIFTI_FTYPE_NIFTI2_2 : NIFTI_FTYPE_NIFTI1_2;
  return big ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
}

// The 4dfp header record of the written image: the caller's record with the
// sizes, the number format and the voxel size of the frames.
IFH FourdfpRecord(const Volume* frames, int count, const VolumeOutput& out) {
  IFH ifh = out.ifh;
  const Volume& v = frames[0];
  std::snprintf(ifh.version_of_keys, sizeof ifh.version_of_keys, "%s", "3.3");
  std::snprintf(ifh.number_format, sizeof ifh.number_format, "%s", "float");
  std::snprintf(ifh.imagedata_byte_order, sizeof ifh.imagedata_byte_order, "%s",
                CPU_is_bigendian() ? "bigendian" : "littleendian");
  ifh.number_of_bytes_per_pixel = 4;
  ifh.number_of_dimensions = 4;
  const bool sameGrid = out.ifh.matrix_size[0] == v.nx &&
                        out.ifh.matrix_size[1] == v.ny &&
                        out.ifh.matrix_size[2] == v.nz;
  ifh.matrix_size[0] = v.nx;
  ifh.matrix_size[1] = v.ny;
  ifh.matrix_size[2] = v.nz;
  ifh.matrix_size[3] = count;
  if (!sameGrid) {
    // The voxel size of the frames; centre and mmppix as a reader derives
    // them for a transverse image.
    const double d[3] = {v.hasVoxelSize ? v.dx : 1, v.hasVoxelSize ? v.dy : 1,
                         v.hasVoxelSize ? v.dz : 1};
    for (int a = 0; a < 3; ++a)
      ifh.scaling_factor[a] = static_cast<float>(d[a]);
    ifh.mmppix[0] = ifh.scaling_factor[0];
    ifh.mmppix[1] = -ifh.scaling_factor[1];
    ifh.mmppix[2] = -ifh.scaling_factor[2];
    ifh.center[0] = static_cast<float>(v.nx - v.nx / 2) * ifh.mmppix[0];
    ifh.center[1] = static_cast<float>(v.ny / 2 + 1) * ifh.mmppix[1];
    ifh.center[2] = static_cast<float>(v.nz / 2 + 1) * ifh.mmppix[2];
  }
  return ifh;
}

}  // namespace

const char* VolumeFormatName(VolumeFormat format) {
  switch (format) {
    case VolumeFormat::kNifti:
      return "NIfTI";
    case VolumeFormat::kNiftiGz:
      return "NIfTI (.nii.gz)";
    case VolumeFormat::kNiftiPair:
      return "NIfTI pair";
    case VolumeFormat::kAnalyze:
      return "ANALYZE 7.5";
    case VolumeFormat::kFourdfp:
      return "4dfp";
    case VolumeFormat::kNone:
      break;
  }
  return "unknown";
}

bool IsNiftiName(const char* name) { return name && IsNiftiVolume(name); }

void VolumeStream::Reset() {
  file_ = VolumeFile();
  nx_ = ny_ = nz_ = 0;
  dx_ = dy_ = dz_ = 0;
  hasVoxelSize_ = byPlane_ = false;
  nifti_ = NiftiLayout();
  niftiVoxels_.reset();
  analyze_.reset();
  whole_.reset();
}

void VolumeStream::CopyShape(Volume& v) const {
  v.nx = nx_;
  v.ny = ny_;
  v.nz = nz_;
  v.dx = dx_;
  v.dy = dy_;
  v.dz = dz_;
  v.hasVoxelSize = hasVoxelSize_;
}

size_t VolumeStream::WholeBytes() const {
  return static_cast<size_t>(nx_) * static_cast<size_t>(ny_) *
         static_cast<size_t>(nz_) *
         static_cast<size_t>(std::max(file_.frameCount, 1)) * sizeof(double);
}

bool VolumeStream::Read(int f, int z, int64_t first, int64_t count, double* out,
                        std::string& reason) {
  std::string problem;
  std::string file;
  bool ok = false;
  if (niftiVoxels_) {
    file = nifti_.image;
    ok = niftiVoxels_->Read(first, count, out, problem);
  } else if (analyze_) {
    file = analyze_->image;
    ok = ReadAnalyzeVoxels(*analyze_, first, count, out, problem);
  } else {
    file = file_.path;
    problem = "no voxels to read";
  }
  if (ok) return true;
  // A file of one frame is told as before; of several, which frame.
  std::string where;
  if (file_.frameCount > 1)
    where = "frame " + std::to_string(f + 1) + " of " +
            std::to_string(file_.frameCount);
  if (z >= 0)
    where += (where.empty() ? "plane " : ", plane ") + std::to_string(z + 1);
  reason = file + ": " + (where.empty() ? "" : where + ": ") + problem;
  return false;
}

bool VolumeStream::ReadFrame(int f, Volume& v, std::string& reason) {
  if (f < 0 || f >= std::max(file_.frameCount, 1)) {
    reason = file_.path + ": there is no frame " + std::to_string(f + 1);
    return false;
  }
  if (whole_) {
    // Handed over once: the frame read whole is not kept twice.
    std::swap(v.data, whole_[f].data);
    std::swap(v.nvox, whole_[f].nvox);
    v.nx = whole_[f].nx;
    v.ny = whole_[f].ny;
    v.nz = whole_[f].nz;
    v.dx = whole_[f].dx;
    v.dy = whole_[f].dy;
    v.dz = whole_[f].dz;
    v.hasVoxelSize = whole_[f].hasVoxelSize;
    return true;
  }
  v.InitMemory(nx_, ny_, nz_);
  CopyShape(v);
  const int64_t perFrame = static_cast<int64_t>(nx_) * ny_ * nz_;
  return Read(f, -1, f * perFrame, perFrame, v.data, reason);
}

bool VolumeStream::ReadPlane(int f, int z, Volume& plane, std::string& reason) {
  if (!byPlane_ || f < 0 || f >= std::max(file_.frameCount, 1) || z < 0 ||
      z >= nz_) {
    reason = file_.path + ": plane " + std::to_string(z + 1) + " of frame " +
             std::to_string(f + 1) + " cannot be read alone";
    return false;
  }
  plane.InitMemory(nx_, ny_, 1);
  CopyShape(plane);
  plane.nz = 1;
  const int64_t perPlane = static_cast<int64_t>(nx_) * ny_;
  return Read(f, z, (static_cast<int64_t>(f) * nz_ + z) * perPlane, perPlane,
              plane.data, reason);
}

bool VolumeStream::Finish(std::string& reason) {
  std::string problem;
  if (!niftiVoxels_ || niftiVoxels_->Finish(problem)) return true;
  reason = nifti_.image + ": " + problem;
  return false;
}

bool OpenVolumeStream(const char* name, const VolumeReadRules& rules,
                      VolumeStream& stream, std::string& reason) {
  stream.Reset();
  reason.clear();
  if (!name || !*name) {
    reason = "no volume name given";
    return false;
  }
  VolumeFile& file = stream.file_;
  if (IsNiftiVolume(name)) {
    if (!OpenNiftiStream(name, file, stream.nifti_, stream.niftiVoxels_,
                         reason)) {
      stream.Reset();
      if (reason.empty()) reason = std::string(name) + ": cannot be read";
      return false;
    }
    const NiftiLayout& n = stream.nifti_;
    stream.nx_ = n.nx;
    stream.ny_ = n.ny;
    stream.nz_ = n.nz;
    stream.dx_ = n.dx;
    stream.dy_ = n.dy;
    stream.dz_ = n.dz;
    stream.hasVoxelSize_ = true;
    stream.byPlane_ = !n.gz;
    return true;
  }
  const bool ok = rules.oneFrame ? OpenOneFrame(name, rules.analyzeOnly, file,
                                                stream.whole_, stream.analyze_)
                                 : OpenAllFrames(name, file, stream.analyze_);
  if (!ok) {
    stream.Reset();
    reason = MissingFile(name, rules);
    if (reason.empty())
      reason = std::string(name) + ": no volume could be read";
    return false;
  }
  Volume shape;
  if (stream.whole_) {
    const Volume& v = stream.whole_[0];
    shape.nx = v.nx;
    shape.ny = v.ny;
    shape.nz = v.nz;
    shape.dx = v.dx;
    shape.dy = v.dy;
    shape.dz = v.dz;
    shape.hasVoxelSize = v.hasVoxelSize;
  } else {
    const AnalyzeLayout& a = *stream.analyze_;
    shape.nx = a.nx;
    shape.ny = a.ny;
    shape.nz = a.nz;
    AnalyzeVoxelSize(a.header, shape);
    stream.byPlane_ = true;
  }
  stream.nx_ = shape.nx;
  stream.ny_ = shape.ny;
  stream.nz_ = shape.nz;
  stream.dx_ = shape.dx;
  stream.dy_ = shape.dy;
  stream.dz_ = shape.dz;
  stream.hasVoxelSize_ = shape.hasVoxelSize;
  return true;
}

bool PeekVolumeSize(const char* name, VolumeSize& size) {
  size = VolumeSize();
  if (!name || !*name) return false;
  int64_t dims[5] = {};
  if (IsNiftiName(name)) {
    NiftiLayout layout;
    NiftiGeometry geometry;
    std::string reason;
    if (!OpenNifti(name, layout, geometry, reason)) return false;
    dims[1] = layout.nx;
    dims[2] = layout.ny;
    dims[3] = layout.nz;
    dims[4] = layout.frames;
    size.byPlane = !layout.gz;
  } else {
    // The ANALYZE header's sizes in either byte order, as its reader takes
    // them (a 4dfp image is not told).
    const std::string hdr = StripVolumeExtension(name) != name
                                ? StripVolumeExtension(name) + ".hdr"
                                : CutAtLastDot(name) + ".hdr";
    std::string why;
    FILE* f = ovrel::OpenRegularFile(hdr.c_str(), &why);
    if (!f) return false;
    unsigned char head[348];
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got != sizeof head) return false;
    const auto field = [&](size_t at, int bytes, bool big) {
      int64_t value = 0;
      for (int k = 0; k < bytes; ++k)
        value = (value << 8) | head[at + (big ? k : bytes - 1 - k)];
      return value;
    };
    bool big = false;
    if (field(0, 4, false) != 348) {
      if (field(0, 4, true) != 348) return false;
      big = true;
    }
    for (int i = 1; i <= 4; ++i)
      dims[i] = static_cast<int16_t>(field(40 + 2 * i, 2, big));
    if (dims[4] < 1 || field(40, 2, big) < 4) dims[4] = 1;
    size.byPlane = true;
  }
  for (int i = 1; i <= 4; ++i)
    if (dims[i] < 1 || dims[i] > INT_MAX) return false;
  int64_t frame = 0, whole = 0;
  if (__builtin_mul_overflow(dims[1] * dims[2], dims[3], &frame) ||
      __builtin_mul_overflow(frame, int64_t{8}, &frame) ||
      __builtin_mul_overflow(frame, dims[4], &whole))
    return false;
  size.planeBytes = static_cast<size_t>(dims[1] * dims[2] * 8);
  size.frameBytes = static_cast<size_t>(frame);
  size.wholeBytes = static_cast<size_t>(whole);
  return true;
}

namespace {
// OpenVolumeFile's work: the stream's facts and every frame.
bool ReadWholeVolume(const char* name, const VolumeReadRules& rules,
                     VolumeFile& file, std::string& reason);
}  // namespace

bool OpenVolumeFile(const char* name, const VolumeReadRules& rules,
                    VolumeFile& file, std::string& reason) {
  file = VolumeFile();
  // A volume larger than the memory the process may take is refused by
  // name, whichever reader ran out.
  try {
    return ReadWholeVolume(name, rules, file, reason);
  } catch (const std::bad_alloc&) {
    file = VolumeFile();
    reason = std::string(name) + ": the voxels do not fit in memory";
    return false;
  }
}

namespace {
bool ReadWholeVolume(const char* name, const VolumeReadRules& rules,
                     VolumeFile& file, std::string& reason) {
  VolumeStream stream;
  if (!OpenVolumeStream(name, rules, stream, reason)) return false;
  const VolumeFile& facts = stream.File();
  file.format = facts.format;
  file.path = facts.path;
  file.frameCount = facts.frameCount;
  file.fileFrames = facts.fileFrames;
  file.mapping = facts.mapping;
  file.forms = facts.forms;
  file.scaled = facts.scaled;
  file.sclSlope = facts.sclSlope;
  file.sclInter = facts.sclInter;
  file.ifh = facts.ifh;
  // A 4-D ANALYZE header without a fourth size still gives its one frame.
  const int frames = std::max(file.frameCount, 1);
  std::unique_ptr<Volume[]> volumes(new Volume[frames]);
  for (int f = 0; f < frames; ++f)
    if (!stream.ReadFrame(f, volumes[f], reason)) {
      file = VolumeFile();
      return false;
    }
  if (!stream.Finish(reason)) {
    file = VolumeFile();
    return false;
  }
  file.frames = std::move(volumes);
  return true;
}
}  // namespace

bool WriteVolumeFile(const std::string& root, const Volume* frames, int count,
                     const VolumeOutput& out, std::vector<std::string>& written,
                     std::string& reason) {
  written.clear();
  reason.clear();
  if (!SameSize(frames, count, reason, root)) return false;
  const Volume& v = frames[0];
  const bool analyze = out.format == VolumeFormat::kAnalyze ||
                       out.format == VolumeFormat::kFourdfp;
  if (analyze && (v.nx > SHRT_MAX || v.ny > SHRT_MAX || v.nz > SHRT_MAX ||
                  count > SHRT_MAX)) {
    reason = root + ": the volume (" + std::to_string(v.nx) + " x " +
             std::to_string(v.ny) + " x " + std::to_string(v.nz) + ", " +
             std::to_string(count) +
             " frames) does not fit the 16-bit sizes of an ANALYZE header";
    return false;
  }
  PendingFiles pending;
  if (!pending.Start(root, reason)) return false;
  const std::string temp = pending.TempRoot();

  // ANALYZE 7.5 and 4dfp hold no mapping and no scaling: their voxel size
  // is the frames' own.
  VolumeOutput plain = out;
  if (!IsNiftiFormat(out.format)) {
    plain.forms = NiftiForms();
    plain.sclSlope = plain.sclInter = 0;
    plain.frameSeconds = 0;
  }
  Image nim(MakeImage(frames, count, plain));
  if (!nim) {
    reason = root + ": out of memory for the image";
    return false;
  }
  switch (out.format) {
    case VolumeFormat::kNifti:
    case VolumeFormat::kNiftiGz:
    case VolumeFormat::kNiftiPair: {
      const char* ext = out.format == VolumeFormat::kNifti     ? ".nii"
                        : out.format == VolumeFormat::kNiftiGz ? ".nii.gz"
                                                               : ".hdr";
      const std::string image =
          out.format == VolumeFormat::kNiftiPair ? root + ".img" : root + ext;
      if (!out.sidecar.empty() && !WriteText(out.sidecar, temp + ".json",
                                             root + ".json", pending, reason))
        return false;
      if (!WriteImage(nim.get(), temp + ext, NiftiType(out.format, v, count),
                      pending, root + ext, image, reason))
        return false;
      break;
    }
    case VolumeFormat::kAnalyze: {
      if (!WriteImage(nim.get(), temp + ".hdr", NIFTI_FTYPE_ANALYZE, pending,
                      root + ".hdr", root + ".img", reason))
        return false;
      break;
    }
    case VolumeFormat::kFourdfp: {
      if (!WriteImage(nim.get(), temp + ".4dfp.hdr", NIFTI_FTYPE_ANALYZE,
                      pending, root + ".4dfp.hdr", root + ".4dfp.img", reason))
        return false;
      const std::string ifhTemp = temp + ".4dfp.ifh";
      const std::string dataName = root + ".4dfp";
      IFH ifh = FourdfpRecord(frames, count, out);
      const char order = CPU_is_bigendian() ? 'b' : 'l';
      errno = 0;
      const int rc = WriteifhAs(ifhTemp.c_str(), out.program.c_str(),
                                dataName.c_str(), &ifh, order);
      pending.Add(ifhTemp, root + ".4dfp.ifh");
      if (rc != 0) {
        reason = WriteFailure(root + ".4dfp.ifh", errno);
        return false;
      }
      break;
    }
    case VolumeFormat::kNone:
      reason = root + ": no volume format given";
      return false;
  }
  return pending.Commit(written, reason);
}

VolumeFormat FormatOfName(const std::string& name) {
  if (EndsWith(name, ".nii.gz")) return VolumeFormat::kNiftiGz;
  if (EndsWith(name, ".nii")) return VolumeFormat::kNifti;
  if (EndsWith(name, ".4dfp.img") || EndsWith(name, ".4dfp.ifh"))
    return VolumeFormat::kFourdfp;
  if (EndsWith(name, ".hdr") || EndsWith(name, ".img"))
    return VolumeFormat::kAnalyze;
  return VolumeFormat::kNone;
}

std::string StripVolumeExtension(const std::string& name) {
  for (const char* ext :
       {".nii.gz", ".nii", ".4dfp.img", ".4dfp.ifh", ".hdr", ".img"})
    if (EndsWith(name, ext)) return name.substr(0, name.size() - strlen(ext));
  return name;
}

std::string VolumeRoot(const std::string& name) {
  const std::string root = StripVolumeExtension(name);
  return root != name ? root : CutAtLastDot(name);
}

std::string MissingVolumeProblem(const char* name) {
  struct stat st;
  if (stat(name, &st) == 0) return "";
  const int why = errno;
  const char* const extensions[] = {".hdr",      ".img",      ".nii",
                                    ".nii.gz",   ".4dfp.ifh", ".4dfp.img",
                                    ".4dint.hdr"};
  for (const std::string& base : {VolumeRoot(name), std::string(name)})
    for (const char* ext : extensions)
      if (stat((base + ext).c_str(), &st) == 0) return "";
  return std::string(name) + ": " +
         (why == ENOENT || why == ENOTDIR ? "no such file"
                                          : std::strerror(why));
}
