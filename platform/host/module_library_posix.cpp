#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>

#include "platform/host/module_library.h"

namespace grainmere_host {

void* LoadModuleSymbol(const std::string& path, const char* symbol, std::string* error) {
  // The loader looks a name without a slash up on its search path, where
  // another module of that name may be installed; the user named a file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // Never closed: the module's filters keep running until the process ends.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    *error = "cannot load module " + path + ": " + (why != nullptr ? why : "unknown reason");
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) {
    *error = "module " + path + " does not export " + symbol;
    return nullptr;
  }
  return address;
}

namespace {

struct BuildIdSearch {
  uintptr_t address;
  std::string id;
};

// Called for each loaded object: when `address` lies in one of its loaded
// segments, reads the GNU build-id note of its note segments.
int FindBuildId(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<BuildIdSearch*>(data);
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && search->address >= start &&
        search->address < start + segment.p_memsz)
      holds = true;
  }
  if (!holds) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // notes[0, p_memsz) holds the segment's notes, each a header, the
    // name and the description, both padded to 4 bytes.
    const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= segment.p_memsz) {
      ElfW(Nhdr) header;
      std::memcpy(&header, notes + offset, sizeof header);
      size_t name = offset + sizeof header;
      size_t desc = name + ((header.n_namesz + 3u) & ~3u);
      size_t next = desc + ((header.n_descsz + 3u) & ~3u);
      if (next > segment.p_memsz) break;
      if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
          std::memcmp(notes + name, "GNU", 4) == 0) {
        for (size_t k = 0; k < header.n_descsz; ++k) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", notes[desc + k]);
          search->id += hex;
        }
        return 1;
      }
      offset = next;
    }
  }
  return 1;
}

}  // namespace

std::string LoadedModuleBuildId(const void* address) {
  BuildIdSearch search{reinterpret_cast<uintptr_t>(address), std::string()};
  ::dl_iterate_phdr(FindBuildId, &search);
  return search.id;
}

}  // namespace grainmere_host
