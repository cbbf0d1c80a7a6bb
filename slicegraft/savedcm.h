// Composition of one output slice: a volume plane written into the pixel
// data of a reference slice, the new series attributes stamped on it, and
// the result saved as a new instance of the new series.
#pragma once

#include <string>

class DcmDataset;
class DcmFileFormat;
class Volume;

// What SaveDCM did with voxels that have no exact pixel value.
struct PixelTally {
  long clamped = 0;     // mapped outside the pixel range, clamped to it
  long notANumber = 0;  // NaN, written as 0
};

// Maps n voxels to 16-bit pixels: floor(v * slope + intercept + 0.5),
// clamped to the range of Pixel Representation (unsigned 0 to 65535, or
// signed -32768 to 32767, stored as its low 16 bits) and counted as
// clamped, NaN written as 0 and counted.  smallest and largest take in the
// pixel values written.
void MapPixels(const double* src, int n, double slope, double intercept,
               bool isSigned, unsigned short* out, PixelTally& counts,
               int& smallest, int& largest);
// The same, clamped to lo ... hi (within the range of the representation).
void MapPixels(const double* src, int n, double slope, double intercept, int lo,
               int hi, unsigned short* out, PixelTally& counts, int& smallest,
               int& largest);

// The values a slice's pixels can hold: Bits Stored bits (all 16 when
// absent), unsigned 0 to 2^b - 1 or, when Pixel Representation is 1,
// signed -2^(b-1) to 2^(b-1) - 1 (a signed value is written sign-extended
// to the whole word).
void StoredRange(DcmDataset* ds, int& lo, int& hi);

// Smallest and Largest Image Pixel Value, when the data set has them, set
// to smallest and largest (as SS when isSigned, else US).
void SetPixelRange(DcmDataset* ds, bool isSigned, int smallest, int largest);

// Writes plane `plane` of `volume`, mapped through slope and intercept,
// into the pixels of `dcm`, stamps `seriesUID` (and the -d, -p, -n texts
// when set) and saves the object in `outDir`.  Mapped values that the
// reference's Bits Stored and Pixel Representation cannot hold (infinities
// too) are clamped to its range (StoredRange) and NaN is written as 0; both are
// counted in *tally when it is given.  Returns false when the pixel format is
// refused or the file cannot be written, and then says why in *reason; nothing
// is printed. *fileName receives the name of the file written or attempted.
// Each pointer may be null.
bool SaveDCM(char* outDir, DcmFileFormat* dcm, char* seriesUID, Volume& volume,
             int plane, double slope, double intercept,
             PixelTally* tally = nullptr, std::string* fileName = nullptr,
             std::string* reason = nullptr);

// SaveDCM without the save: the pixels and the new series attributes put
// into `dcm`.  False, with the reason, when the pixel format is refused.
bool ComposeDCM(DcmFileFormat* dcm, char* seriesUID, Volume& volume, int plane,
                double slope, double intercept, PixelTally* tally = nullptr,
                std::string* reason = nullptr);

// The range of a frame's voxels that are numbers (infinities included),
// and whether it holds NaN (written as 0).
struct FrameRange {
  bool any = false;  // some voxel is not NaN
  double lo = 0, hi = 0;
  bool notANumber = false;
};

// Measures a frame's range for MarkDerived.
FrameRange MeasureFrame(const Volume& volume);

// The window (center and width) that spans a frame's written range:
// `range` mapped through slope and intercept, rounded and clamped to the
// stored values lowest..highest as SaveDCM does (NaN written as 0), then
// through the Rescale Slope and Intercept of `ds`.
void WrittenWindow(DcmDataset* ds, const FrameRange& range, double slope,
                   double intercept, int lowest, int highest, double& center,
                   double& width);

// Marks a slice as derived from the reference slice it was loaded from:
// Image Type DERIVED\SECONDARY (further values kept), the Derivation
// Description `description`, a Source Image Sequence that refers to the
// reference slice (its own SOP Class and Instance UIDs, so it is called
// before SaveNewDcmFile replaces them), and Window Center and Width that
// span the frame's written range: `range` mapped through slope and
// intercept, rounded and clamped as SaveDCM does, then through the slice's
// Rescale Slope and Intercept.  False, with the reason, when an attribute
// cannot be set.
bool MarkDerived(DcmFileFormat* dcm, const std::string& description,
                 const FrameRange& range, double slope, double intercept,
                 std::string& reason);

// The Series Description of a series marked as derived with no -d: the
// reference's (trailing spaces dropped) followed by " (slicegraft)", its
// end cut so that the whole stays a Long String of at most 64 characters
// (`utf8`: never within a character of several bytes); "(slicegraft)" when
// the reference has none.
std::string DerivedSeriesDescription(const std::string& reference, bool utf8);

// Checks, without changing anything, that `dcm` can take a plane of
// nx columns and ny rows: 16-bit, one-sample Pixel Data, uncompressed of at
// least Rows x Columns words or compressed in a syntax that a codec
// decodes, Columns x Rows equal to nx x ny, and stored bits that end at
// High Bit = Bits Stored - 1 (at most 16).  On failure returns false and
// describes what was expected and found.
bool CheckSliceFits(DcmFileFormat* dcm, int nx, int ny, std::string& problem);
