// A settings file that lives exactly as long as this process: the way a job
// hands the module a setting without leaving a file behind when it is
// killed.
#ifndef GRAINMERE_PLATFORM_HOST_PROCESS_SETTINGS_FILE_H_
#define GRAINMERE_PLATFORM_HOST_PROCESS_SETTINGS_FILE_H_

#include <string>

#include "platform/host/host_file.h"

namespace grainmere_host {

// Makes `text` the content of this process's settings file, which has no
// name in any folder and goes away with the process, however it ends. The
// first successful call sets *path to a name that opens the file from this
// process (and from a child it starts later, which inherits the file under
// the same name); later calls give the same *path and replace the content
// whole: an open made before a call reads the old text, one made after it
// the new. true on success; false with *error when the file cannot be made
// or written or cannot be opened by its name, leaving an earlier content,
// if any, in place. Not thread-safe: the caller serialises calls.
bool PublishProcessSettings(const std::string& text, std::string* path, IoError* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_PROCESS_SETTINGS_FILE_H_
