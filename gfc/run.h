// The gfc command: gain field correction and tissue labels of one T1-weighted
// brain volume, read and written as 4dfp (default) or ANALYZE 7.5 (-a).
#pragma once

// Output names, after the input's root (its name without .4dfp.img,
// .4dfp.ifh, .img or .hdr):
constexpr const char* kCorrectedSuffix = "gfc";  // corrected volume
constexpr const char* kLabelSuffix = "seg";      // labels 1 BG ... 4 WM
constexpr const char* kGainSuffix = "bias";      // gain field
constexpr const char* kEmSuffix = "em";          // em correction beside -u
constexpr const char* kIterSuffix = "seg_iter";  // labels after each iteration

// Runs the command; returns the exit status: 0 done, 1 failed, 2 usage.
int RunGfc(int argc, char** argv);
