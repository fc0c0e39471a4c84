#include "backends/s3/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace grainmere_backends {
namespace s3 {
namespace {

// The longest body kept in Response::text (errors and listing pages are
// far smaller).
constexpr size_t kMaxText = 16u << 20;

// The first retry waits this long; each further one twice as long.
constexpr int kFirstBackoffMilliseconds = 200;

std::once_flag globalInit;

// One try of one request: where its body comes from and its answer goes.
struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  CURL* handle = nullptr;
  size_t uploaded = 0;   // request->body[0, uploaded) has been handed to libcurl
  bool decided = false;  // whether the body's destination is chosen yet
  bool toSink = false;   // the body goes to request->sink
  uint64_t skip = 0;     // bytes of a whole-object answer before the asked range
  // Stall detection: the byte counts last seen and when they last moved.
  std::chrono::steady_clock::duration stallLimit{};
  curl_off_t lastUp = 0, lastDown = 0;
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  bool stalled = false;  // the transfer was ended for moving no byte too long
};

// Ends a transfer that moved no byte, either way, for the stall limit: a
// paused service, or one whose storage holds its writes. (libcurl's own
// low-speed limit averages over several seconds, so a burst before a
// stall would hide the stall for that long.)
int WatchProgress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (up != t->lastUp || down != t->lastDown) {
    t->lastUp = up;
    t->lastDown = down;
    t->lastMove = now;
    return 0;
  }
  if (now - t->lastMove < t->stallLimit) return 0;
  t->stalled = true;
  return 1;
}

size_t ReadBody(char* out, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const size_t n = std::min(size * count, t->request->bodySize - t->uploaded);
  if (n > 0) std::memcpy(out, t->request->body + t->uploaded, n);
  t->uploaded += n;
  return n;
}

int SeekBody(void* data, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(data);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->request->bodySize) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->uploaded = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t WriteBody(char* in, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const size_t n = size * count;
  if (!t->decided) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->toSink = t->request->sink != nullptr && status >= 200 && status < 300;
    // A service that ignored the range sends the whole object.
    if (t->toSink && status == 200) t->skip = t->request->sinkOffset;
    t->decided = true;
  }
  if (!t->toSink) {
    if (t->response->text.size() + n > kMaxText) return 0;  // libcurl fails the transfer
    t->response->text.append(in, n);
    return n;
  }
  const size_t dropped = static_cast<size_t>(std::min<uint64_t>(t->skip, n));
  t->skip -= dropped;
  const size_t room = t->request->sinkSize - t->response->received;
  const size_t taken = std::min(n - dropped, room);
  std::memcpy(static_cast<char*>(t->request->sink) + t->response->received, in + dropped, taken);
  t->response->received += taken;
  return n;
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

size_t ReadHeader(char* in, size_t size, size_t count, void* data) {
  auto* response = static_cast<Transfer*>(data)->response;
  const std::string line(in, size * count);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new answer (after "100 Continue", say): forget the last one's.
    response->etag.clear();
    response->date = 0;
    response->contentLength = 0;
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return line.size();
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string value = Trimmed(line.substr(colon + 1));
  if (name == "etag") {
    std::string etag = value;
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    response->etag = etag;
  } else if (name == "date") {
    const time_t date = curl_getdate(value.c_str(), nullptr);
    response->date = date > 0 ? date : 0;
  } else if (name == "content-length") {
    response->contentLength = std::strtoull(value.c_str(), nullptr, 10);
  }
  return line.size();
}

}  // namespace

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* Client::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      curl_easy_reset(static_cast<CURL*>(handle));  // keeps its open connection
      return handle;
    }
  }
  return curl_easy_init();
}

void Client::GiveBack(void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(handle);
}

bool Client::Perform(const Request& request, Response* response, TransportFailure* failure) {
  const std::string url =
      settings_.endpoint + request.path + (request.query.empty() ? "" : "?" + request.query);
  const std::string signing = "aws:amz:" + settings_.region + ":s3";
  const long timeout = static_cast<long>(std::max<uint32_t>(settings_.timeoutSeconds, 1));
  const uint32_t attempts = std::max<uint32_t>(settings_.attempts, 1);
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(kFirstBackoffMilliseconds << (attempt - 2)));
    }
    *response = Response();
    response->tries = attempt;
    CURL* handle = static_cast<CURL*>(TakeHandle());
    if (handle == nullptr) {
      failure->timedOut = false;
      failure->text = "no memory for a request";
      return false;
    }
    Transfer transfer;
    transfer.request = &request;
    transfer.response = response;
    transfer.handle = handle;
    // Without this header radosgw refuses libcurl's signature; the body's
    // integrity rests on TCP and the service's own checks.
    curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeout);
    // A transfer that moves no byte for `timeout` seconds has stalled.
    transfer.stallLimit = std::chrono::seconds(timeout);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, WatchProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, signing.c_str());
    curl_easy_setopt(handle, CURLOPT_USERNAME, settings_.accessKey.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, settings_.secretKey.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    if (std::strcmp(request.method, "PUT") == 0) {
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, SeekBody);
      curl_easy_setopt(handle, CURLOPT_SEEKDATA, &transfer);
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    } else if (std::strcmp(request.method, "HEAD") == 0) {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (std::strcmp(request.method, "DELETE") == 0) {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode rc = curl_easy_perform(handle);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    GiveBack(handle);
    if (rc == CURLE_OK) {
      response->status = status;
      const bool passing = status == 500 || status == 502 || status == 503 || status == 504;
      if (passing && attempt < attempts) continue;
      return true;
    }
    failure->timedOut = rc == CURLE_OPERATION_TIMEDOUT || transfer.stalled;
    failure->text = transfer.stalled ? "no byte moved for " + std::to_string(timeout) + " s"
                    : detail[0] != '\0' ? detail
                                         : curl_easy_strerror(rc);
  }
  return false;
}

std::string QueryEncode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (letter || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 15];
    }
  }
  return encoded;
}

}  // namespace s3
}  // namespace grainmere_backends
