// dcmlib: loading a DICOM series from a folder, ordering its slices and
// grouping them into frames, and writing edited slices as new instances.
#ifndef DICOM_DCMLIB_H
#define DICOM_DCMLIB_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dctagkey.h"
#include "dcmtk/ofstd/ofcond.h"
#include "ovrel/FileList.h"
#include "ovrel/OvrelArray.h"

// Sorting a series by one of the dcmlib comparison functions reads every
// slice's key once and runs the exchange sequence on the keys, instead of
// reading two data sets per comparison.  The result is the same.
template <>
struct OvrelKeyedSort<DcmFileFormat*> {
  static bool Sort(OvrelArray<DcmFileFormat*>& array,
                   int (*compare)(DcmFileFormat*&, DcmFileFormat*&),
                   bool descending);
};

namespace dcmlib {

// ---- Loading --------------------------------------------------------------

// True when path names a file whose bytes 128 to 131 hold "DICM".
bool LooksLikeDICOMFile(char* path);

// True when the first bytes of a file (head, length of them; the file has
// fileSize bytes) can begin a DICOM file: "DICM" after the 128-byte
// preamble (or at the very start), or a first data element of group 0002
// or 0008 with a valid VR or a length the file can hold.  After "DICM",
// the file meta information (group 0002) as far as head shows it must fit
// in the file and be followed by an element that can begin a data set:
// not of group 0000 (as a run of zero bytes reads) and with a value the
// file can hold.  Anything else is no DICOM file and is not parsed.
bool PlausibleDicomStart(const unsigned char* head, size_t length,
                         unsigned long long fileSize);

// Loads path into dcm (transfer syntax and preamble detected from the file;
// values longer than 4096 bytes stay in the file until first used).  Only
// a regular file (or a link to one) whose first bytes pass
// PlausibleDicomStart is parsed; anything else fails at once, the
// condition naming the file and the reason.
OFCondition LoadDcmFile(char* path, DcmFileFormat& dcm);

// Loads the listed entries of folder and appends the files of one series to
// series.  seriesUID (at least 65 characters, or null) names the series;
// when it is empty, the series of the first loadable file is taken and its
// UID written into seriesUID.  allSeries accepts every loadable file.
// Progress goes to standard error unless quiet.
void ReadDcmDir(FileList& list, OvrelArray<DcmFileFormat*>& series,
                char* folder, char* seriesUID, bool allSeries, bool quiet);
void ReadDcmDir(FileList& list, OvrelArray<DcmFileFormat*>& series,
                char* folder, char* seriesUID, bool allSeries);

// The path a slice was loaded from by a folder loader (for a frame of an
// enhanced image, its object's file); "" for any other object.
const char* SourcePath(DcmFileFormat* dcm);

// What a slice's file holds as Pixel Data: whether there is any, the
// transfer syntax the file was read in, the element's VR and its value
// length in bytes.
struct PixelFacts {
  bool present = false;
  E_TransferSyntax xfer = EXS_Unknown;
  DcmEVR vr = EVR_UNKNOWN;
  Uint32 length = 0;
};

// How much heap the key pass may spend on keeping whole parses: they are
// kept while the heap in use stays within `bytes`.  A larger
// `wholeSeriesBytes` takes its place once the first slices foretell that
// the whole parses of every listed file fit within it: memory beyond
// `bytes` is spent only where it spares every file its second parse, since
// keeping a share of them costs the whole of it for a share of the gain.
struct ParseBudget {
  ParseBudget(size_t within = 0, size_t wholeSeries = 0)
      : bytes(within), wholeSeriesBytes(wholeSeries) {}
  size_t bytes;
  size_t wholeSeriesBytes;
};

// What the folder loaders and the expansion of enhanced images into
// frames know of a slice beyond its data set.
struct SliceRecord {
  std::string path;  // the file the slice came from
  // Of a frame of an enhanced image: the frame (0-based); -1 for a slice
  // that is a file of its own.
  int frame = -1;
  bool keysOnly = false;      // the data set holds the keys only
  bool orderingKeys = false;  // LoadOrderingKeys has added them
  // Of a keys-only slice or a frame: the facts of its Pixel Data.
  PixelFacts pixels;
  // The whole parse of a keys-only slice, kept while the loader's memory
  // budget allowed, so that writing the slice needs no second parse.
  std::unique_ptr<DcmFileFormat> parsed;
};

// Every object the loaders and the frame expansion make is a Slice: a
// DICOM object with its record, deleted like any DcmFileFormat.
class Slice : public DcmFileFormat {
 public:
  explicit Slice(std::string path, int frame = -1) {
    record.path = std::move(path);
    record.frame = frame;
  }
  SliceRecord record;
};

// The record of an object that a loader or the frame expansion made; null
// for any other object.
SliceRecord* SliceRecordOf(DcmFileFormat* dcm);

// Loads a series like ReadDcmDir (same choice of files, same order, same
// progress), but keeps of every accepted slice only what grouping,
// ordering and the pixel checks read: Series Instance UID, Slice Location,
// Instance Number, Echo Numbers, Image Position and Orientation (Patient),
// Pixel Spacing, the image pixel description (Rows, Columns, Bits Allocated,
// Samples per Pixel, Pixel Representation), the Pixel Data facts and the path.
// The whole file is parsed once here and again by LoadSource when it is needed,
// so the memory a series takes no longer grows with the size of its headers.
// The keys that tell apart slices at one position (time and acquisition) are
// read from the files by LoadOrderingKeys when FindFrames needs them.  Within
// `keep`, the whole parse of a slice is kept beside its keys for TakeParsed, so
// that those files need no second parse.
void ReadDcmDirKeys(FileList& list, OvrelArray<DcmFileFormat*>& series,
                    char* folder, char* seriesUID, bool allSeries, bool quiet,
                    ParseBudget keep = ParseBudget());

// How far the loader got with a file: it could not be opened or read
// (kOpen), its first bytes are no DICOM file's (kNotDicom), they are the
// "DICM" prefix and file meta information of a DICOM file with no data set
// after them (kNoDataSet), it is a DICOMDIR, whose directory records are
// not parsed (kDirectory), its data set did not parse (kParse), or it
// loaded (kLoaded).
enum class LoadStage {
  kOpen,
  kNotDicom,
  kNoDataSet,
  kDirectory,  // a DICOMDIR's directory records, which are not parsed
  kParse,
  kLoaded
};

// A listed file that did not load.
struct UnloadedFile {
  std::string path;
  LoadStage stage = LoadStage::kOpen;
  std::string why;        // the loader's reason, without the path
  std::string seriesUID;  // of the data set as far as it was read, or ""
  std::string sopClass;   // Media Storage SOP Class UID of its meta, or ""
};

// What the loader keeps of each file it loads.
enum class SliceKeep {
  kWhole,   // the whole parse, as ReadDcmDir
  kKeys,    // the keys, as ReadDcmDirKeys (whole parses within a budget)
  kVolume,  // as ReadDcmDirForVolume: what a volume is made of, its pixels
};

// Loads every listed entry as ReadDcmDir does with allSeries (same order,
// same progress, each file parsed once) and keeps of each what `keep`
// says; `budget` as for ReadDcmDirKeys.  `unloaded` describes, in listing
// order, the entries that did not load.  Every object also keeps the
// Media Storage SOP Class UID of its file meta information.
void ReadDcmDirAll(FileList& list, char* folder, SliceKeep keep, bool quiet,
                   ParseBudget budget, OvrelArray<DcmFileFormat*>& loaded,
                   std::vector<UnloadedFile>& unloaded);

// Adds to the keys-only slices of ReadDcmDirKeys the keys that order the
// slices taken at one position: Temporal Position Identifier, Trigger
// Time, Acquisition Number, Acquisition Time and Content Time, as their
// files hold them (from a kept whole parse, or read again).  Other objects
// and slices that have them already are left alone.  False, with the reason
// naming the file, when a file can no longer be read.
bool LoadOrderingKeys(OvrelArray<DcmFileFormat*>& slices, std::string& reason);

// Hands over the whole parse that ReadDcmDirKeys kept for a slice (the
// caller deletes it), or null when none was kept or it was taken before.
// It holds what LoadSource would load, its pixel data still in the file.
DcmFileFormat* TakeParsed(DcmFileFormat* slice);

// The Pixel Data facts of a slice: those recorded by ReadDcmDirKeys, or
// those of the object's own data set.  False when the object holds neither.
bool GetPixelFacts(DcmFileFormat* dcm, PixelFacts& facts);

// Loads the whole file that a slice of ReadDcmDir or ReadDcmDirKeys came
// from into dcm (an empty object), with the same read settings.
OFCondition LoadSource(DcmFileFormat* slice, DcmFileFormat& dcm);

// Loads into dcm the first listed file that carries the DICOM preamble and
// loads without error.  When none does, dcm is left as the last attempt
// left it (an empty data set when nothing was tried).
void ReadDcmFile(FileList& list, char* folder, DcmFileFormat& dcm);

// ---- Keys, comparisons and frames ----------------------------------------

// Slice Location (0020,1041); 0.0 when absent or unreadable.
double GetSliceLocation(DcmFileFormat*& dcm);
// Instance Number (0020,0013); 0 when absent, unreadable or no data set.
int GetInstanceNumber(DcmFileFormat*& dcm);
// First value of Echo Numbers (0018,0086); 0 when absent or unreadable.
int GetEchoNumber(DcmFileFormat*& dcm);
// Any attribute read as text and converted as a double; 0.0 when absent.
double ExtractFloat(DcmDataset* dataset, const DcmTagKey& tag);

// The values of a multi-valued decimal attribute (Image Position, Pixel
// Spacing, Slice Location, ...) as its data set holds them.  A value is a
// number when all of it converts (blanks around it allowed) to a finite
// double, in the "C" locale.
struct DecimalValues {
  bool present = false;  // a non-empty value is there
  bool numbers = true;   // every value is a finite number
  std::string text;      // the values as written, backslashes and all
  std::vector<double> values;
};
DecimalValues ReadDecimalValues(DcmDataset* dataset, const DcmTagKey& tag);

// Three-way comparisons for OvrelArray::Sort (negative: a before b).  A
// slice without a Slice Location ties with every slice.
int CompareSliceLocations(DcmFileFormat*& a, DcmFileFormat*& b);
int CompareInstanceNumbers(DcmFileFormat*& a, DcmFileFormat*& b);
int CompareEchos(DcmFileFormat*& a, DcmFileFormat*& b);

// True when a comes strictly before b (absent location counts as 0.0).
bool PreceedsSliceLocation(DcmFileFormat*& a, DcmFileFormat*& b);
bool PreceedsInstanceNumber(DcmFileFormat*& a, DcmFileFormat*& b);
bool PreceedsEchoNumber(DcmFileFormat*& a, DcmFileFormat*& b);

// Splits series into frames (by echo number, or else by repeated passes
// over the slice positions in instance-number order); reorders series in
// place and returns the number of frames.  The frames refer to the series'
// objects without owning them.
int ExtractFrames(OvrelArray<DcmFileFormat*>& series,
                  std::vector<OvrelArray<DcmFileFormat*>>& frames);

// Splits series into frames like ExtractFrames when that gives frames that
// each hold every slice position once (by the positions below, or by Slice
// Location).  Otherwise, when every position
// (Image Position (Patient) along the normal of Image Orientation
// (Patient); Slice Location when a slice lacks those) holds the same
// number k of slices, makes k frames: the slices at each position are
// ordered by Echo Numbers, Temporal Position Identifier, Trigger Time,
// Acquisition Number, Acquisition (or Content) Time and Instance Number
// (the first key that tells two apart decides; a key counts only when
// every slice has it), and frame j takes the j-th slice of every
// position, in ascending position.  `how` then says so in one line;
// it stays empty when the frames are those of ExtractFrames (also when no
// slice position is known).  Returns the number of frames; 0, with
// frames empty and the reason naming the positions and their slice
// counts, when the frames cannot be determined (and 0 with no reason for
// an empty series).
int FindFrames(OvrelArray<DcmFileFormat*>& series,
               std::vector<OvrelArray<DcmFileFormat*>>& frames,
               std::string& how, std::string& reason);

// The position of every slice along the slice normal, as FindFrames reads
// it; `source` names the attribute it came from.  False (positions all 0)
// when some slice has neither position and orientation nor Slice Location.
bool SlicePositions(OvrelArray<DcmFileFormat*>& slices,
                    std::vector<double>& positions, std::string* source);

// The distance between adjacent slice positions of a frame: their mean,
// and the largest deviation of one gap from it.  False when the frame has
// fewer than two slices, a slice without position, or no extent.
bool FrameSpacing(OvrelArray<DcmFileFormat*>& frame, double& spacing,
                  double& deviation);

// Orders the slices of a frame along the slice normal, the order every
// command reads a frame in.  When every slice has Image Position and
// Orientation (Patient), by the position along the normal (as
// SlicePositions reads it): in the sense the Slice Locations run when they
// run with the positions (up or down), so that such a frame keeps the order
// of its Slice Locations; otherwise ascending along the normal.  The line
// returned says when position decided and why: no Slice Location, Slice
// Locations that tie (position breaks the tie) or that give another order.
// A frame with a slice that lacks those is ordered by ascending Slice
// Location, as SortBySliceLocation does.  "" when there is nothing to say.
std::string OrderFrameSlices(OvrelArray<DcmFileFormat*>& frame);

// Orders a frame by Slice Location: the same as
// frame.Sort(CompareSliceLocations, descending).
void SortBySliceLocation(OvrelArray<DcmFileFormat*>& frame, bool descending);

// Index of the volume holding dcm, given each volume's first instance.
int find_vol(DcmFileFormat* dcm, std::vector<int>& firstInstances);

// ---- Writing --------------------------------------------------------------

// True when Bits Allocated is 16 and Samples per Pixel is 1.
bool Is16bpp(DcmDataset* dataset);

// Writes a new UID (at most 64 characters) into uid, which holds at least
// 69 characters: the UID root set by SetUIDRoot followed by random digits
// (as many as fit, up to 39), or without a root a UID derived from a
// random UUID ("2.25." and its 128 bits in decimal).  Nothing of the host,
// the process or the time is in it.
void GenerateUID(char* uid);

// True when `root` can root our UIDs (--uid-root): a valid UID of at most
// 40 characters, not under 2.25.  Otherwise false, with the reason.
bool CheckUIDRoot(const std::string& root, std::string& reason);

// The root of the UIDs GenerateUID makes from now on ("" for UUID-derived
// ones, the default).  Checked by CheckUIDRoot.
void SetUIDRoot(const std::string& root);

// A UID numbered under a base UID: the counter's digits appended when the
// result stays a valid UID of at most 64 characters; otherwise a fresh
// UUID-derived UID ("2.25." root).
std::string ComposeUID(const std::string& toolkitUID, int counter);

// Stamps dcm with seriesUID and a new SOP Instance UID (also in the file
// meta information) and writes it as "<outDir>/<index, 3 digits>_<uid>.dcm"
// in its own transfer syntax.  Never replaces an existing file.  True when
// the file was written.
bool SaveNewDcmFile(char* outDir, DcmFileFormat* dcm, char* seriesUID,
                    int index, bool secondaryCapture);
// The same, also telling the caller the name of the file written (or
// attempted) and, on failure, why it was not written.  Either may be null.
bool SaveNewDcmFile(char* outDir, DcmFileFormat* dcm, char* seriesUID,
                    int index, bool secondaryCapture, std::string* fileName,
                    std::string* reason);

// The first half of SaveNewDcmFile, for callers that encode files apart
// from writing them (with EmitFile, dicom/emit.h): stamps dcm with
// seriesUID and the SOP Instance UID `uid` (made by GenerateUID) and
// encodes it into `bytes` as saveFile would write it, naming the file in
// `path`.  False, with the reason, on failure.
bool EncodeNewDcmFile(char* outDir, DcmFileFormat* dcm, char* seriesUID,
                      int index, bool secondaryCapture, const char* uid,
                      std::string& path, std::string& bytes,
                      std::string& reason);

// ---- Series in a folder --------------------------------------------------

// One series found in a folder and the number of its loadable files.
struct SeriesCount {
  std::string uid;  // Series Instance UID; "" for files without one
  int files = 0;
};

// Loads the slices of one series like ReadDcmDirKeys (same choice of
// series, same files in the same order, same progress; each file parsed
// once) and counts, in the same pass, the loadable files of every series
// in the folder.  `found` lists the series in the order of their first
// file; when seriesUID was empty the chosen series is found[0].  The keys
// of the other series' files are held only until the pass ends.
void ReadDcmDirSeries(FileList& list, OvrelArray<DcmFileFormat*>& series,
                      char* folder, char* seriesUID, bool quiet,
                      std::vector<SeriesCount>& found,
                      ParseBudget keep = ParseBudget());

// Moves the objects of `all` (which is left empty) of one series into
// series and deletes the others, counting in `found` the objects of every
// series in the order of their first object.  seriesUID as for
// ReadDcmDir: an empty text takes the series of the first object and
// receives its UID (cut to 64 characters); null takes it too.
void SplitSeries(OvrelArray<DcmFileFormat*>& all,
                 OvrelArray<DcmFileFormat*>& series, char* seriesUID,
                 std::vector<SeriesCount>& found);

// True when the Slice Location, Image Position (Patient) and Image
// Orientation (Patient) of a slice, those it holds, are finite numbers.
// Otherwise the slice would be ordered, grouped or placed by a value it
// does not hold (text reads as 0): false, with the attribute and its text
// in problem.
bool CheckSliceNumbers(DcmFileFormat* slice, std::string& problem);

// ---- DICOM series to volume -----------------------------------------------

}  // namespace dcmlib

class Volume;

namespace dcmlib {

// Patient-space geometry of a series, or of a volume that covers it.
struct _3DINFO {
  Uint16 dim[3];         // columns, rows, slices
  double spacing[3];     // voxel size along x, y, z
  double orient[6];      // row direction cosines, then column cosines
  double normal[3];      // row x column cosines, z component times the sense
  double origin[3];      // patient-space position
  double sliceLocation;  // Slice Location of the first slice, or shifted
};

// Groups series into frames, orders each frame (sortMode 0: Instance
// Number, 1: Slice Location, other: as grouped; always ascending) and
// makes one volume of Columns x Rows x (slices of the first frame) per
// frame, filled with the pixels read as unsigned 16-bit values.  vols is a
// new[] array of nframes volumes that the caller releases.  Every slice is
// checked before anything is allocated: an empty series, a pixel format
// other than 16 bits and one sample, frames of different slice counts, and
// slices whose size differs from the first slice's or whose Pixel Data is
// missing, compressed or short are refused.  False on failure, with the
// reason on standard output: vols and nframes are left as they were when
// the series is empty or of another pixel format; otherwise nframes holds
// the number of frames found and vols is null.
bool Dcm2Vol(OvrelArray<DcmFileFormat*>& series, Volume*& vols, int& nframes,
             int sortMode, bool quiet);
// The same; the reason of a failure goes into *reason instead of standard
// output (the unsupported-format line is printed in both forms).  When
// frames is given it receives the ordered frames, slice l of frame j being
// plane l of vols[j]; they refer to the series' objects.
bool Dcm2Vol(OvrelArray<DcmFileFormat*>& series, Volume*& vols, int& nframes,
             int sortMode, bool quiet, std::string* reason,
             std::vector<OvrelArray<DcmFileFormat*>>* frames);

// The same on frames already found (by FindFrames, say): each frame is
// ordered as sortMode says and becomes one volume.  False, with the reason,
// when a frame or slice does not fit; vols is then null, except for no
// slice at all or another pixel format, which leave vols and nframes.
bool FramesToVolumes(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                     Volume*& vols, int& nframes, int sortMode, bool quiet,
                     std::string* reason);

// Copies the pixels of dataset (unsigned 16-bit) into plane z of vol, which
// is already sized, and sets vol's voxel size from Pixel Spacing (dx the
// distance between columns, its second value; dy the distance between
// rows, its first) and Slice Thickness while it has none.  False, with vol's
// voxels unchanged, when the Pixel Data is absent or does not fit the plane
// (size, format, compression, length, or z outside the volume).
bool InitSlice(Volume& vol, DcmDataset* dataset, int z);
bool InitSlice(Volume& vol, DcmDataset* dataset, int z, std::string* reason);

// Fills dcmInfo with the geometry of series (around its middle slice) and
// volInfo with that of vol; with resample, vol is first resampled to the
// series' grid.  False at the first missing geometry attribute, or when the
// series is empty or vol has no voxel size.
bool InitOrientationData(OvrelArray<DcmFileFormat*>& series, Volume& vol,
                         _3DINFO& dcmInfo, _3DINFO& volInfo, bool resample);

// The 99th-percentile intensity of vol with its first slices replaced by
// the series' pixels read as signed 16-bit values.
int GetMaxIntensity(Volume& vol, OvrelArray<DcmFileFormat*>& series);

// Loads a series like ReadDcmDir with allSeries false (same choice of
// files, same order, same progress), but keeps of every accepted slice only
// what the functions above and a caller turning pixels into stored or
// real-world values read: the slice keys, the image pixel description,
// Pixel Spacing, Slice Thickness, Image Position and Orientation (Patient),
// Rescale Slope and Intercept, the keys that FindFrames orders by, and the
// Pixel Data.  Entries that are not
// regular files (folders, FIFOs, devices) are never opened.  Each file is
// parsed once, and the memory a long series takes no longer grows with the size
// of its headers.
void ReadDcmDirForVolume(FileList& list, OvrelArray<DcmFileFormat*>& series,
                         char* folder, char* seriesUID, bool quiet);
// The same, also counting in `found` the loadable files of every series in
// the folder (in the order of their first file; the chosen one is found[0]
// when seriesUID was empty or null).
void ReadDcmDirForVolume(FileList& list, OvrelArray<DcmFileFormat*>& series,
                         char* folder, char* seriesUID, bool quiet,
                         std::vector<SeriesCount>& found);

// The first n numbers of a multi-valued attribute into values; false, with
// values untouched, when the attribute is absent, unreadable or shorter.
bool ExtractFloatArray(DcmDataset* dataset, const DcmTagKey& tag,
                       double* values, int n);

}  // namespace dcmlib

#endif  // DICOM_DCMLIB_H
