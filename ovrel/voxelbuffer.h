// Voxel buffer allocation shared by the Volume core and its file readers.
#ifndef OVREL_VOXELBUFFER_H
#define OVREL_VOXELBUFFER_H

#include <cstddef>

class Volume;

namespace ovrel_internal {

// Sizes v to nx x ny x nz as Volume::InitMemory does, without clearing the
// voxels: for a volume written whole right after, whose new memory is then
// first touched by those writes.  Same dimensions and a buffer: nothing
// changes.
void SizeVoxels(Volume& v, int nx, int ny, int nz);

// A new[] array of n doubles (release with delete[]).  With mayFail, null
// instead of std::bad_alloc when the memory cannot be had.  Large buffers
// ask for transparent huge pages.
double* AllocateVoxels(size_t n, bool mayFail);

// A malloc'd buffer of `bytes` bytes, not cleared (release with free), or
// null when the memory cannot be had.  Large buffers ask for transparent
// huge pages.
void* AllocateImageBytes(size_t bytes);

}  // namespace ovrel_internal

#endif  // OVREL_VOXELBUFFER_H
