#include "backends/s3/s3_backend.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "backends/s3/s3_client.h"
#include "backends/s3/s3_xml.h"

namespace grainmere_backends {
namespace {

using s3::Request;
using s3::Response;

// Lease objects live at root + "~lock/" + name. No key holds '~', and it
// sorts after every byte a key may hold, so these objects only ever come
// at the end of a listing of the whole store, where List leaves them out.
const char kLockFolder[] = "~lock/";

// The most keys one ListObjectsV2 page holds.
constexpr size_t kListPage = 1000;

// How often a lock change is tried again after another host changed the
// lease object first.
constexpr int kLockRounds = 16;

bool Succeed(BackendError* error) {
  *error = BackendError();
  return true;
}

bool Fail(BackendError* error, BackendErrorKind kind, int number, const std::string& text) {
  error->kind = kind;
  error->number = number;
  error->text = text;
  return false;
}

// The hexadecimal MD5 of data[0, n): the ETag S3 gives an object written
// with one PUT.
std::string Md5Hex(const uint8_t* data, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, n, digest, &length, EVP_md5(), nullptr) != 1) return std::string();
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

std::string RandomCookie() {
  std::random_device device;
  std::mt19937_64 random((uint64_t{device()} << 32) ^ device());
  static const char digits[] = "0123456789abcdef";
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie += digits[random() % 16];
  return cookie;
}

// The bucket, the store's place in it and the client, shared by the
// backend, its writers and its leases. The client is thread-safe; the
// rest never changes.
struct Service {
  Service(s3::ClientSettings settings, std::string bucketName, std::string storePrefix)
      : probe(ProbeSettings(settings)),
        client(std::move(settings)),
        bucket(std::move(bucketName)),
        root(storePrefix.empty() ? std::string() : storePrefix + "/"),
        describe("s3://" + bucket + "/" + storePrefix) {}

  std::string ObjectPath(const std::string& key) const { return "/" + bucket + "/" + root + key; }
  std::string LockPath(const std::string& name) const {
    return "/" + bucket + "/" + root + kLockFolder + name;
  }

  // The settings of the one quick question asked after a write went
  // unanswered: one try, a short wait.
  static s3::ClientSettings ProbeSettings(s3::ClientSettings settings) {
    settings.attempts = 1;
    settings.timeoutSeconds = std::min<uint32_t>(settings.timeoutSeconds, 2);
    return settings;
  }

  // Sends `request`. True when an HTTP answer came; false with kTimedOut
  // or kIo, naming `what`, when none did. A write that timed out while
  // the service still answers a read of the bucket is held by storage
  // that takes no writes (radosgw holds writes on a full cluster), and
  // its message says so.
  bool Send(const Request& request, Response* response, const std::string& what,
            BackendError* error) {
    s3::TransportFailure failure;
    if (client.Perform(request, response, &failure)) return true;
    std::string text = describe + ": " + what + ": no answer from " + client.endpoint() + ": " + failure.text +
                       " (" + std::to_string(response->tries) + " tries)";
    if (failure.timedOut && std::strcmp(request.method, "GET") != 0 && std::strcmp(request.method, "HEAD") != 0) {
      Request head;
      head.method = "HEAD";
      head.path = "/" + bucket;
      Response answer;
      s3::TransportFailure ignored;
      if (probe.Perform(head, &answer, &ignored) && answer.status != 0) {
        text += "; the service answers reads but holds writes: its storage is likely full";
      }
    }
    return Fail(error, failure.timedOut ? BackendErrorKind::kTimedOut : BackendErrorKind::kIo, 0, text);
  }

  // The failure an HTTP answer stands for, naming `what`.
  bool Refused(const Response& response, const std::string& what, BackendError* error) const {
    std::string code, message;
    s3::ParseError(response.text, &code, &message);
    BackendErrorKind kind = BackendErrorKind::kIo;
    switch (response.status) {
      case 404: kind = BackendErrorKind::kNotFound; break;
      case 403: kind = code == "QuotaExceeded" ? BackendErrorKind::kFull : BackendErrorKind::kDenied;
        break;
      case 507: kind = BackendErrorKind::kFull; break;
      case 409:
      case 412: kind = BackendErrorKind::kConflict; break;
      case 400:
        if (code == "EntityTooLarge" || code == "InvalidArgument") kind = BackendErrorKind::kInvalid;
        break;
      default: break;
    }
    std::string reason = !message.empty() ? message : !code.empty() ? code : "refused";
    std::string detail = "HTTP " + std::to_string(response.status);
    if (!code.empty()) detail += " " + code;
    return Fail(error, kind, static_cast<int>(response.status),
                describe + ": " + what + ": " + reason + " (" + detail + ")");
  }

  // Writes data[0, n) under `path` on the condition in `condition` (an
  // If-None-Match or If-Match header). True when written; *lost true (and
  // no error) when the condition failed; false with *error on failure.
  // A try that the client repeated may have landed before the repeat
  // found the condition failed: then the object's ETag tells.
  bool ConditionalPut(const std::string& path, const std::string& condition, const uint8_t* data,
                      size_t n, const std::string& what, bool* lost, BackendError* error) {
    *lost = false;
    Request request;
    request.method = "PUT";
    request.path = path;
    request.headers = {condition};
    request.body = data;
    request.bodySize = n;
    Response response;
    if (!Send(request, &response, what, error)) return false;
    if (response.status == 200) return Succeed(error);
    if (response.status != 412 && response.status != 409) return Refused(response, what, error);
    if (response.tries > 1) {
      Request head;
      head.method = "HEAD";
      head.path = path;
      Response stat;
      if (Send(head, &stat, what, error) && stat.status == 200 && stat.etag == Md5Hex(data, n)) {
        return Succeed(error);
      }
    }
    *lost = true;
    return Succeed(error);
  }

  // Stores data[0, n) under `key` if it is free: kExists when taken.
  bool Put(const std::string& key, const uint8_t* data, size_t n, BackendError* error) {
    bool lost = false;
    if (!ConditionalPut(ObjectPath(key), "If-None-Match: *", data, n, "put " + key, &lost, error)) {
      return false;
    }
    if (lost) return Fail(error, BackendErrorKind::kExists, 0, describe + ": put " + key + ": exists already");
    return Succeed(error);
  }

  s3::Client probe;  // for the question after an unanswered write
  s3::Client client;
  const std::string bucket;
  const std::string root;  // "" or the store's prefix and '/'
  const std::string describe;
};

template <typename Body>
bool Guarded(const Service& service, BackendError* error, const std::string& what, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Fail(error, BackendErrorKind::kIo, 0, service.describe + ": " + what + ": " + e.what());
  } catch (...) {
    return Fail(error, BackendErrorKind::kIo, 0, service.describe + ": " + what + ": failed");
  }
}

bool InvalidKey(const Service& service, BackendError* error, const std::string& key) {
  return Fail(error, BackendErrorKind::kInvalid, 0,
              service.describe + ": invalid key \"" + key + "\"");
}

bool TooLarge(const Service& service, BackendError* error, const std::string& key) {
  return Fail(error, BackendErrorKind::kInvalid, 0,
              service.describe + ": " + key + " would exceed " +
                  std::to_string(kS3MaxObjectBytes >> 20) + " MiB");
}

// Collects the object in memory and PUTs it whole at Finish. One thread
// at a time.
class S3Writer final : public ObjectWriter {
 public:
  S3Writer(std::shared_ptr<Service> service, std::string key)
      : service_(std::move(service)), key_(std::move(key)) {}
  S3Writer(const S3Writer&) = delete;
  S3Writer& operator=(const S3Writer&) = delete;

  bool Append(const uint8_t* data, size_t n, BackendError* error) override {
    if (bytes_.size() + uint64_t{n} > kS3MaxObjectBytes) return TooLarge(*service_, error, key_);
    return Guarded(*service_, error, "write " + key_, [&] {
      bytes_.insert(bytes_.end(), data, data + n);
      return Succeed(error);
    });
  }

  bool Finish(BackendError* error) override {
    return Guarded(*service_, error, "put " + key_,
                   [&] { return service_->Put(key_, bytes_.data(), bytes_.size(), error); });
  }

  uint64_t size() const override { return bytes_.size(); }

 private:
  std::shared_ptr<Service> service_;
  const std::string key_;
  std::vector<uint8_t> bytes_;  // everything appended so far
};

// One holder of a lock, as a line of its lease object:
// "<cookie> <S|X> <expiry>", the expiry in the service's seconds.
struct Holder {
  std::string cookie;
  LockMode mode = LockMode::kShared;
  int64_t expiry = 0;
};

// A lease object as read: its holders whose lease has not ended, its ETag
// (empty when it does not exist) and the service's time of the reading.
struct LockState {
  std::vector<Holder> holders;
  std::string etag;
  int64_t now = 0;
};

class S3Lease final : public Lease {
 public:
  S3Lease(std::shared_ptr<Service> service, std::string name, LockMode mode, uint32_t seconds)
      : service_(std::move(service)),
        name_(std::move(name)),
        mode_(mode),
        seconds_(seconds),
        cookie_(RandomCookie()) {}
  S3Lease(const S3Lease&) = delete;
  S3Lease& operator=(const S3Lease&) = delete;
  ~S3Lease() override {
    BackendError ignored;
    if (held_) Release(&ignored);
  }

  // Takes the lock: kBusy when another holder stands in the way.
  bool Take(BackendError* error) {
    held_ = Change("lock", error, [&](LockState* state, bool* done) {
      if (Mine(*state) != state->holders.end()) {
        *done = true;  // a repeated try of ours landed
        return Succeed(error);
      }
      for (const Holder& holder : state->holders) {
        if (mode_ == LockMode::kExclusive || holder.mode == LockMode::kExclusive) {
          return Fail(error, BackendErrorKind::kBusy, 0,
                      service_->describe + ": lock " + name_ + ": held by another");
        }
      }
      state->holders.push_back(Holder{cookie_, mode_, Expiry(*state)});
      return Succeed(error);
    });
    return held_;
  }

  bool Renew(BackendError* error) override {
    return Guarded(*service_, error, "renew lock " + name_, [&] {
      return Change("renew", error, [&](LockState* state, bool*) {
        auto mine = Mine(*state);
        if (mine == state->holders.end()) return Lost("renew", error);
        mine->expiry = Expiry(*state);
        return Succeed(error);
      });
    });
  }

  bool Check(BackendError* error) override {
    return Guarded(*service_, error, "check lock " + name_, [&] {
      LockState state;
      if (!Read(&state, "check", error)) return false;
      return Mine(state) != state.holders.end() ? Succeed(error) : Lost("check", error);
    });
  }

  bool Release(BackendError* error) override {
    const bool released = Guarded(*service_, error, "release lock " + name_, [&] {
      return Change("release", error, [&](LockState* state, bool* done) {
        auto mine = Mine(*state);
        if (mine == state->holders.end()) {
          *done = true;
        } else {
          state->holders.erase(mine);
        }
        return Succeed(error);
      });
    });
    if (released) held_ = false;
    return released;
  }

 private:
  std::vector<Holder>::iterator Mine(LockState& state) {
    return std::find_if(state.holders.begin(), state.holders.end(),
                        [&](const Holder& holder) { return holder.cookie == cookie_; });
  }

  // A lease taken or renewed at the reading lasts `seconds` whole seconds
  // at least: the service's clock counts whole seconds.
  int64_t Expiry(const LockState& state) const { return state.now + seconds_ + 1; }

  bool Lost(const char* operation, BackendError* error) const {
    return Fail(error, BackendErrorKind::kNotFound, 0,
                service_->describe + ": " + operation + " lock " + name_ + ": the lease was lost");
  }

  // Reads the lease object into *state, leaving out ended leases.
  bool Read(LockState* state, const char* operation, BackendError* error) {
    const std::string what = std::string(operation) + " lock " + name_;
    Request request;
    request.path = service_->LockPath(name_);
    Response response;
    if (!service_->Send(request, &response, what, error)) return false;
    if (response.status != 200 && response.status != 404) {
      return service_->Refused(response, what, error);
    }
    if (response.date == 0) {
      return Fail(error, BackendErrorKind::kIo, 0,
                  service_->describe + ": " + what + ": the service sent no Date to time leases by");
    }
    *state = LockState();
    state->now = static_cast<int64_t>(response.date);
    if (response.status == 404) return Succeed(error);
    state->etag = response.etag;
    std::istringstream lines(response.text);
    std::string cookie, mode;
    int64_t expiry = 0;
    while (lines >> cookie >> mode >> expiry) {
      if (expiry > state->now) {
        state->holders.push_back(
            Holder{cookie, mode == "X" ? LockMode::kExclusive : LockMode::kShared, expiry});
      }
    }
    return Succeed(error);
  }

  // Reads the lease object, lets `edit(state, &done)` change its holders,
  // and writes it back on the condition that nobody changed it meanwhile,
  // reading again when somebody did. `edit` fails the change by returning
  // false, or ends it with nothing to write by setting done.
  template <typename Edit>
  bool Change(const char* operation, BackendError* error, Edit edit) {
    const std::string what = std::string(operation) + " lock " + name_;
    for (int round = 0; round < kLockRounds; ++round) {
      LockState state;
      if (!Read(&state, operation, error)) return false;
      bool done = false;
      if (!edit(&state, &done)) return false;
      if (done) return Succeed(error);
      std::string text;
      for (const Holder& holder : state.holders) {
        text += holder.cookie + (holder.mode == LockMode::kExclusive ? " X " : " S ") +
                std::to_string(holder.expiry) + "\n";
      }
      const std::string condition =
          state.etag.empty() ? "If-None-Match: *" : "If-Match: " + state.etag;
      bool lost = false;
      if (!service_->ConditionalPut(service_->LockPath(name_), condition,
                                    reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    what, &lost, error)) {
        return false;
      }
      if (!lost) return Succeed(error);
    }
    return Fail(error, BackendErrorKind::kBusy, 0,
                service_->describe + ": " + what + ": changed by others " +
                    std::to_string(kLockRounds) + " times in a row");
  }

  std::shared_ptr<Service> service_;
  const std::string name_;
  const LockMode mode_;
  const uint32_t seconds_;
  const std::string cookie_;
  bool held_ = false;  // taken and not released: the destructor releases it
};

class S3Backend final : public Backend {
 public:
  explicit S3Backend(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  S3Backend(const S3Backend&) = delete;
  S3Backend& operator=(const S3Backend&) = delete;

  std::string Describe() const override { return service_->describe; }

  bool PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                   BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(*service_, error, key);
    if (n > kS3MaxObjectBytes) return TooLarge(*service_, error, key);
    return Guarded(*service_, error, "put " + key, [&] { return service_->Put(key, data, n, error); });
  }

  bool NewObjectWriter(const std::string& key, std::unique_ptr<ObjectWriter>* writer,
                       BackendError* error) override {
    writer->reset();
    if (!IsValidKey(key)) return InvalidKey(*service_, error, key);
    return Guarded(*service_, error, "write " + key, [&] {
      uint64_t size = 0;
      if (Stat(key, &size, error)) {
        return Fail(error, BackendErrorKind::kExists, 0,
                    service_->describe + ": write " + key + ": exists already");
      }
      if (error->kind != BackendErrorKind::kNotFound) return false;
      writer->reset(new S3Writer(service_, key));
      return Succeed(error);
    });
  }

  bool Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
           BackendError* error) override {
    *got = 0;
    if (!IsValidKey(key)) return InvalidKey(*service_, error, key);
    if (n == 0) {
      uint64_t size = 0;
      return Stat(key, &size, error);
    }
    return Guarded(*service_, error, "read " + key, [&] {
      Request request;
      request.path = service_->ObjectPath(key);
      request.headers = {"Range: bytes=" + std::to_string(offset) + "-" +
                         std::to_string(offset + n - 1)};
      request.sink = buffer;
      request.sinkSize = n;
      request.sinkOffset = offset;
      Response response;
      if (!service_->Send(request, &response, "read " + key, error)) return false;
      if (response.status == 416) return Succeed(error);  // at or past the end
      if (response.status != 200 && response.status != 206) {
        return service_->Refused(response, "read " + key, error);
      }
      *got = response.received;
      return Succeed(error);
    });
  }

  bool Stat(const std::string& key, uint64_t* size, BackendError* error) override {
    *size = 0;
    if (!IsValidKey(key)) return InvalidKey(*service_, error, key);
    return Guarded(*service_, error, "stat " + key, [&] {
      Request request;
      request.method = "HEAD";
      request.path = service_->ObjectPath(key);
      Response response;
      if (!service_->Send(request, &response, "stat " + key, error)) return false;
      if (response.status == 404) {
        return Fail(error, BackendErrorKind::kNotFound, 404,
                    service_->describe + ": stat " + key + ": no such object");
      }
      if (response.status != 200) return service_->Refused(response, "stat " + key, error);
      *size = response.contentLength;
      return Succeed(error);
    });
  }

  bool Delete(const std::string& key, BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(*service_, error, key);
    return Guarded(*service_, error, "delete " + key, [&] {
      Request request;
      request.method = "DELETE";
      request.path = service_->ObjectPath(key);
      Response response;
      if (!service_->Send(request, &response, "delete " + key, error)) return false;
      if (response.status != 204 && response.status != 200 && response.status != 404) {
        return service_->Refused(response, "delete " + key, error);
      }
      return Succeed(error);
    });
  }

  bool List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
            std::vector<ObjectEntry>* entries, bool* more, BackendError* error) override {
    entries->clear();
    *more = false;
    return Guarded(*service_, error, "list " + prefix, [&] {
      std::string token;
      bool first = true;
      for (;;) {
        const size_t wanted = maxKeys == 0 ? kListPage : std::min(kListPage, maxKeys - entries->size());
        s3::ListingPage page;
        if (!ListPage(prefix, first ? startAfter : std::string(), token, wanted, &page, error)) {
          return false;
        }
        first = false;
        for (size_t i = 0; i < page.entries.size(); ++i) {
          const auto& entry = page.entries[i];
          if (!Listed(entry.key)) continue;
          if (maxKeys != 0 && entries->size() == maxKeys) {
            *more = true;
            return Succeed(error);
          }
          entries->push_back(ObjectEntry{entry.key.substr(service_->root.size()), entry.size});
        }
        if (!page.truncated) return Succeed(error);
        token = page.continuationToken;
        if (token.empty()) {
          return Fail(error, BackendErrorKind::kIo, 0,
                      service_->describe + ": list " + prefix + ": a page ended without a token");
        }
        if (maxKeys != 0 && entries->size() == maxKeys) {
          // Whether a key follows, past lease objects that are not keys.
          s3::ListingPage next;
          if (!ListPage(prefix, std::string(), token, 1, &next, error)) return false;
          *more = !next.entries.empty() && Listed(next.entries[0].key);
          return Succeed(error);
        }
      }
    });
  }

  bool CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected,
                      const uint8_t* data, size_t n, BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(*service_, error, key);
    if (n > kS3MaxObjectBytes) return TooLarge(*service_, error, key);
    return Guarded(*service_, error, "swap " + key, [&] {
      const std::string condition =
          expected == nullptr ? "If-None-Match: *"
                              : "If-Match: " + Md5Hex(expected->data(), expected->size());
      bool lost = false;
      if (!service_->ConditionalPut(service_->ObjectPath(key), condition, data, n, "swap " + key,
                                    &lost, error)) {
        // If-Match on a missing object: it changed (it went away).
        if (error->kind != BackendErrorKind::kNotFound) return false;
        lost = true;
      }
      if (lost) {
        return Fail(error, BackendErrorKind::kConflict, 412,
                    service_->describe + ": swap " + key + ": changed meanwhile");
      }
      return Succeed(error);
    });
  }

  bool Lock(const std::string& name, LockMode mode, uint32_t leaseSeconds,
            std::unique_ptr<Lease>* lease, BackendError* error) override {
    lease->reset();
    if (!IsValidKey(name)) {
      return Fail(error, BackendErrorKind::kInvalid, 0,
                  service_->describe + ": invalid lock name \"" + name + "\"");
    }
    if (leaseSeconds == 0) {
      return Fail(error, BackendErrorKind::kInvalid, 0,
                  service_->describe + ": lock " + name + ": a lease of 0 s");
    }
    return Guarded(*service_, error, "lock " + name, [&] {
      std::unique_ptr<S3Lease> taken(new S3Lease(service_, name, mode, leaseSeconds));
      if (!taken->Take(error)) return false;
      *lease = std::move(taken);
      return Succeed(error);
    });
  }

  // The service answers a PUT only once the object is stored.
  bool WaitAcknowledged(BackendError* error) override { return Succeed(error); }

 private:
  // Whether a key of the bucket is one of the store's keys (not a lease
  // object).
  bool Listed(const std::string& bucketKey) const {
    return bucketKey.compare(0, service_->root.size(), service_->root) == 0 &&
           bucketKey.find('~', service_->root.size()) == std::string::npos;
  }

  bool ListPage(const std::string& prefix, const std::string& startAfter, const std::string& token,
                size_t maxKeys, s3::ListingPage* page, BackendError* error) {
    const std::string what = "list " + prefix;
    // Names in sorted order, as the signature wants them.
    Request request;
    request.path = "/" + service_->bucket;
    if (!token.empty()) request.query = "continuation-token=" + s3::QueryEncode(token) + "&";
    request.query += "list-type=2&max-keys=" + std::to_string(maxKeys) +
                     "&prefix=" + s3::QueryEncode(service_->root + prefix);
    if (!startAfter.empty()) {
      request.query += "&start-after=" + s3::QueryEncode(service_->root + startAfter);
    }
    Response response;
    if (!service_->Send(request, &response, what, error)) return false;
    if (response.status != 200) return service_->Refused(response, what, error);
    std::string problem;
    if (!s3::ParseListingPage(response.text, page, &problem)) {
      return Fail(error, BackendErrorKind::kIo, 0,
                  service_->describe + ": " + what + ": unreadable answer: " + problem);
    }
    return Succeed(error);
  }

  std::shared_ptr<Service> service_;
};

std::string FromEnvironment(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool ValidBucket(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  return std::all_of(bucket.begin(), bucket.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

bool OpenS3Backend(const S3Options& options, std::unique_ptr<Backend>* backend,
                   BackendError* error) {
  backend->reset();
  s3::ClientSettings settings;
  settings.endpoint = FromEnvironment(options.endpoint, "AWS_ENDPOINT_URL");
  while (!settings.endpoint.empty() && settings.endpoint.back() == '/') settings.endpoint.pop_back();
  settings.accessKey = FromEnvironment(options.accessKey, "AWS_ACCESS_KEY_ID");
  settings.secretKey = FromEnvironment(options.secretKey, "AWS_SECRET_ACCESS_KEY");
  settings.region = FromEnvironment(options.region, "AWS_REGION");
  if (settings.region.empty()) settings.region = "us-east-1";
  settings.timeoutSeconds = options.timeoutSeconds;
  settings.attempts = options.attempts;
  std::string prefix = options.prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  const std::string describe = "s3://" + options.bucket + "/" + prefix;

  const char* missing = settings.endpoint.empty()    ? "no S3 endpoint (AWS_ENDPOINT_URL)"
                        : settings.accessKey.empty() ? "no access key (AWS_ACCESS_KEY_ID)"
                        : settings.secretKey.empty() ? "no secret key (AWS_SECRET_ACCESS_KEY)"
                                                     : nullptr;
  if (missing != nullptr) return Fail(error, BackendErrorKind::kInvalid, 0, describe + ": " + missing);
  if (!ValidBucket(options.bucket)) {
    return Fail(error, BackendErrorKind::kInvalid, 0,
                describe + ": invalid bucket name \"" + options.bucket + "\"");
  }
  if (!prefix.empty() && !IsValidKey(prefix)) {
    return Fail(error, BackendErrorKind::kInvalid, 0, describe + ": invalid prefix \"" + prefix + "\"");
  }
  auto service = std::make_shared<Service>(std::move(settings), options.bucket, prefix);
  return Guarded(*service, error, "open", [&] {
    Request head;
    head.method = "HEAD";
    head.path = "/" + options.bucket;
    Response response;
    if (!service->Send(head, &response, "open bucket", error)) return false;
    if (response.status == 404 && options.createBucket) {
      Request make;
      make.method = "PUT";
      make.path = "/" + options.bucket;
      if (!service->Send(make, &response, "make bucket", error)) return false;
      std::string code, message;
      s3::ParseError(response.text, &code, &message);
      if (response.status != 200 && code != "BucketAlreadyOwnedByYou") {
        return service->Refused(response, "make bucket", error);
      }
    } else if (response.status == 404) {
      return Fail(error, BackendErrorKind::kNotFound, 404,
                  service->describe + ": no bucket " + options.bucket);
    } else if (response.status != 200) {
      return service->Refused(response, "open bucket", error);
    }
    backend->reset(new S3Backend(std::move(service)));
    return Succeed(error);
  });
}

}  // namespace grainmere_backends
