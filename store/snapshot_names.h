// Which snapshot name a stored file belongs to, and how snapshot times are
// written. A VMDK that the filter keeps as "<x>.vmdk.hdr" and
// "<x>.vmdk.img" has its snapshots under "<x>.vmdk", the name a client
// sees; every other file has them under its own name.
#ifndef GRAINMERE_STORE_SNAPSHOT_NAMES_H_
#define GRAINMERE_STORE_SNAPSHOT_NAMES_H_

#include <cstdint>
#include <string>

namespace grainmere_host {

// The snapshot name of the stored file `fileName` (UTF-8): "<x>.vmdk" for
// "<x>.vmdk.hdr" and "<x>.vmdk.img" (x not empty), and for an extent of a
// VMDK of several files, "<x>.vmdk:<extent>" and its side files; else
// fileName itself.
std::string SnapshotNameOf(const std::string& fileName);
// The file name of the extent that `fileName` ("<x>.vmdk:<extent>", or a
// side file of it) is kept as; empty for every other name.
std::string ExtentNameOf(const std::string& fileName);
// True when `fileName` is a side file "<x>.vmdk.hdr" or "<x>.vmdk.img".
bool IsSideFileName(const std::string& fileName);
// Why a job that acts on a disk's snapshots (`action`: "forget", "restore")
// refuses the side file's name `name`: "<x>.vmdk.hdr is a side file of
// <x>.vmdk: name <x>.vmdk to <action> the disk" (for an extent of a VMDK
// of several files, "<x>.vmdk:<extent> is a file of <x>.vmdk: ..."); empty
// for any other name.
std::string SideFileNameRefusal(const std::string& name, const char* action);
// The other side file of the side file `fileName`; empty for other names.
std::string SiblingSideFile(const std::string& fileName);
// Seconds since 1970-01-01T00:00:00Z as ISO 8601 in UTC,
// "2024-05-01T12:34:56Z". Thread-safe.
std::string FormatUtcTime(int64_t seconds);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_SNAPSHOT_NAMES_H_
