// libntfs-3g's headers, with what they use but do not include themselves
// (size_t, va_list, time_t, off_t, mode_t), as C declarations, and without
// the min and max macros they define, which would break the C++ library.
#ifndef GRAINMERE_SCAN_NTFS_LIBRARY_H_
#define GRAINMERE_SCAN_NTFS_LIBRARY_H_

#include <stdarg.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/logging.h>
}

#undef min
#undef max

#endif  // GRAINMERE_SCAN_NTFS_LIBRARY_H_
