#include "jobs/job_support.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>
#include <vector>

#include "jobs/job_settings.h"
#include "protocol/protocol_filter.h"
#include "store/log_messages.h"
#include "store/store_index.h"
#include "platform/host/environment.h"
#include "platform/host/host_file.h"
#include "platform/host/module_library.h"
#include "platform/host/process_settings_file.h"
#include "platform/host/stop_signals.h"

namespace grainmere_host {
namespace {

std::atomic<uint32_t> jobLogLevel{0};

// Stores that a filter was made for; shut down, never destroyed.
std::mutex retiredLock;
std::vector<std::unique_ptr<Store>>& Retired() {
  static std::vector<std::unique_ptr<Store>>* retired = new std::vector<std::unique_ptr<Store>>();
  return *retired;
}

// The module's settings: the variable naming its file, the file it reads
// without the variable, and the setting itself.
constexpr const char* kSettingsVariable = "GRAINMERE_SETTINGS";
constexpr const char* kMachineSettings = "/etc/grainmere/settings.conf";
constexpr const char* kMinSegmentSetting = "FilterMinSegmentSize";
// MiB written between a backup's checkpoints, when set (a whole number; 0:
// none by size); otherwise the store's default.
constexpr const char* kCheckpointVariable = "GRAINMERE_CHECKPOINT_MIB";

// Hands the store's minimum segment size to the module through a settings
// file of this process, named by the variable, unless the user or the
// machine chose the module's settings: the variable set before the first
// job, or the machine's file present. The file lives in memory and goes
// away with the process, so a killed job leaves nothing behind. The module
// reads it at each VMDK open, so the store opened last counts; a store that
// records no size gets an empty file (the module's default). The variable
// is set once, at the first job, before any module code of this process
// reads it; later jobs only replace the file's content (whole, so a reader
// sees one or the other).
void HandSettingsToModule(Store* store) {
  static std::mutex lock;
  static bool decided = false;
  static bool ours = false;  // false: the settings are the user's
  std::lock_guard<std::mutex> guard(lock);
  if (!decided) {
    decided = true;
    ours = EnvironmentValue(kSettingsVariable).empty() &&
           StatPath(kMachineSettings) == PathKind::kMissing;
  }
  if (!ours) return;
  uint32_t minSegment = 0;
  std::string text;
  if (store->MinSegment(&minSegment))
    text = std::string(kMinSegmentSetting) + " = " + std::to_string(minSegment) + "\n";
  std::string path;
  IoError ioError;
  if (!PublishProcessSettings(text, &path, &ioError)) {
    // The module then keeps what it read before, or its default.
    char line[512];
    std::snprintf(line, sizeof line, kMsgSettingsNotHanded, minSegment, ioError.text.c_str());
    store->Log(kLogWarning, line);
    return;
  }
  if (EnvironmentValue(kSettingsVariable) != path) SetEnvironmentValue(kSettingsVariable, path);
}

}  // namespace

void SetJobLogLevel(uint32_t level) { jobLogLevel = level; }
uint32_t JobLogLevel() { return jobLogLevel; }

std::string DefaultModulePath() {
  const char* kModule = "libgrainmere.so";
  std::vector<std::string> candidates;
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    std::string folder = ParentPath(exe);
    candidates.push_back(folder + "/" + kModule);
    candidates.push_back(ParentPath(folder) + "/" + kModule);
    // Installed: PREFIX/bin/grainmere beside PREFIX/lib/grainmere/.
    candidates.push_back(ParentPath(folder) + "/lib/grainmere/" + kModule);
  }
#ifdef GRAINMERE_BUILT_MODULE_PATH
  candidates.push_back(GRAINMERE_BUILT_MODULE_PATH);
#endif
  for (const std::string& path : candidates) {
    if (StatPath(path) == PathKind::kFile) return path;
  }
  return candidates.empty() ? std::string(kModule) : candidates.front();
}

IProtocolManager* LoadFilter(const std::string& modulePath, IProtocolManager* inner,
                             std::string* error) {
  std::string path = modulePath.empty() ? DefaultModulePath() : modulePath;
  void* symbol = LoadModuleSymbol(path, "GetProtocolFilter", error);
  if (symbol == nullptr) return nullptr;
  auto getFilter = reinterpret_cast<GetProtocolFilterFn>(symbol);
  IProtocolManager* filter = getFilter(inner);
  if (filter == nullptr) *error = "module " + path + " made no filter";
  return filter;
}

JobStore::~JobStore() {
  if (store_ && filtered_) {
    store_->Shutdown();
    std::lock_guard<std::mutex> lock(retiredLock);
    Retired().push_back(std::move(store_));
  }
}

bool JobStore::Open(const StoreAddress& address, bool useFilter, const std::string& modulePath,
                    std::string* error, unsigned threads, uint64_t indexCacheBytes) {
  StoreOptions options;
  options.stderrLevel = JobLogLevel();
  options.threads = threads;
  if (indexCacheBytes != 0) options.indexCacheBytes = indexCacheBytes;
  const std::string checkpointMib = EnvironmentValue(kCheckpointVariable);
  if (!checkpointMib.empty()) {
    char* end = nullptr;
    unsigned long long mib = std::strtoull(checkpointMib.c_str(), &end, 10);
    if (*end != '\0' || mib > (1ull << 40)) {
      *error = std::string(kCheckpointVariable) + " is not a number of MiB (" + checkpointMib + ")";
      return false;
    }
    options.checkpointBytes = mib << 20;
  }
  store_ = OpenStoreAt(address, options, error);
  if (!store_) return false;
  manager_ = store_.get();
  if (!useFilter) return true;
  HandSettingsToModule(store_.get());
  filtered_ = true;
  manager_ = LoadFilter(modulePath, store_.get(), error);
  return manager_ != nullptr;
}

std::string JobStore::FailureText(uint32_t result) {
  std::string detail = store_ ? store_->TakeLastError() : std::string();
  const std::string prefix = "store: ";
  if (detail.compare(0, prefix.size(), prefix) == 0) detail.erase(0, prefix.size());
  if (detail.empty()) detail = ResultWords(result);
  return detail + " (" + std::to_string(result) + ")";
}

std::string ResultWords(uint32_t result) {
  switch (result) {
    case gm_result::kInvalidFunction:
      return "not something this store does";
    case gm_result::kFileNotFound:
      return "no such file";
    case gm_result::kPathNotFound:
      return "no such folder";
    case gm_result::kAccessDenied:
      return "not allowed on this handle";
    case gm_result::kInvalidHandle:
      return "no such handle";
    case gm_result::kInvalidData:
      return "the filter refused the data";
    case gm_result::kOutOfMemory:
      return "out of memory";
    case gm_result::kCrcError:
      return "damaged data in the store";
    case gm_result::kWriteFault:
      return "cannot write to the store";
    case gm_result::kReadFault:
      return "cannot read from the store";
    case gm_result::kSharingViolation:
      return "being written by another process";
    case gm_result::kInvalidParameter:
      return "invalid parameter";
    case gm_result::kInvalidName:
      return "a name the store does not take";
    case gm_result::kDiskFull:
      return "no space left on device";
    default:
      return "result " + std::to_string(result);
  }
}

bool RequireStoreFolder(const std::string& dir, std::string* error) {
  if (IsStoreFolder(dir, nullptr)) return true;
  // A store of another format, or one whose index is damaged, says so.
  if (StatPath(dir + "/" + kIndexFileName) == PathKind::kFile &&
      !CheckStoreFolder(dir, nullptr, error))
    return false;
  *error = NotAStoreText(dir);
  return false;
}

std::string NotAStoreText(const std::string& dir) {
  IoError ioError;
  uint64_t ignored = 0;
  switch (StatPath(dir)) {
    case PathKind::kMissing:
      FileSizeAt(dir, &ignored, &ioError);
      return "no store at " + dir + ": " +
             (ioError.number != 0 ? ErrorNumberText(ioError.number) : "not found");
    case PathKind::kDirectory:
      break;
    default:
      return dir + " is not a store (not a folder)";
  }
  std::string index = dir + "/" + kIndexFileName;
  if (StatPath(index) == PathKind::kMissing) {
    if (!FileSizeAt(index, &ignored, &ioError) && ioError.number != 0 &&
        ioError.number != ENOENT)
      return "cannot open the store " + dir + ": " + ErrorNumberText(ioError.number);
    return dir + " is not a store (no index)";
  }
  HostFile probe;
  if (!HostFile::Open(index, HostFile::Mode::kRead, &probe, &ioError))
    return "cannot open the store " + dir + ": " + ErrorNumberText(ioError.number);
  probe.Close();
  // The index is there and readable, but a store is opened for writing.
  if (!CheckWritable(dir, &ioError))
    return "cannot open the store " + dir + ": " + ErrorNumberText(ioError.number);
  // The store says what is wrong with it.
  std::string why;
  std::unique_ptr<Store> store = Store::Open(dir, StoreOptions(), &why);
  return why.empty() ? "cannot open the store " + dir : why;
}

bool JobStopRequested() { return StopSignalNumber() != 0; }

std::string FormatBytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace grainmere_host
