#include "backends/rados/rados_backend.h"

#include <rados/librados.hpp>


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace grainmere_backends {
namespace {

// The objects the backend keeps beside the store's own. Their names hold
// '#', which no key may, so they never meet a key.
const char kIndexObject[] = "#index";       // omap: every key -> its size
const char kLockPrefix[] = "#lock/";        // + lock name: the cls_lock object
const char kLockName[] = "lease";           // the lock's name on that object
const char kSharedTag[] = "grainmere";      // the tag every shared holder uses
const char kSwapAttribute[] = "gm.swap";    // "v" + the bytes of a swapped object

// The most omap entries the OSDs return for one request.
constexpr uint64_t kIndexPage = 1000;

BackendErrorKind KindOf(int rc) {
  switch (-rc) {
    case ENOENT: return BackendErrorKind::kNotFound;
    case EEXIST: return BackendErrorKind::kExists;
    case ECANCELED: return BackendErrorKind::kConflict;
    case EBUSY: return BackendErrorKind::kBusy;
    case ETIMEDOUT: return BackendErrorKind::kTimedOut;
    case ENOSPC:
    case EDQUOT: return BackendErrorKind::kFull;
    case EPERM:
    case EACCES: return BackendErrorKind::kDenied;
    case EFBIG:
    case EMSGSIZE:
    case ENAMETOOLONG:
    case EINVAL: return BackendErrorKind::kInvalid;
    default: return BackendErrorKind::kIo;
  }
}

bool Succeed(BackendError* error) {
  *error = BackendError();
  return true;
}

// A failure of kind `kind`, with `what` (the operation and its key) and
// the engine's reason.
bool Fail(BackendError* error, BackendErrorKind kind, const std::string& where,
          const std::string& what, int rc) {
  error->kind = kind;
  error->number = rc < 0 ? -rc : rc;
  error->text = where + ": " + what;
  if (rc != 0) error->text += ": " + std::string(std::strerror(error->number)) + " (" +
                              std::to_string(error->number) + ")";
  return false;
}

std::string RandomCookie() {
  std::random_device device;
  std::mt19937_64 random((uint64_t{device()} << 32) ^ device());
  static const char digits[] = "0123456789abcdef";
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie += digits[random() % 16];
  return cookie;
}

librados::bufferlist Buffer(const uint8_t* data, size_t n) {
  librados::bufferlist bl;
  bl.append(reinterpret_cast<const char*>(data), static_cast<unsigned>(n));
  return bl;
}

// The cluster connection and the pool's context, shared by the backend,
// its writers and its leases. librados makes both safe to use from any
// number of threads.
struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    io.close();
    cluster.shutdown();
  }

  bool Fail(BackendError* error, const std::string& what, int rc) const {
    return grainmere_backends::Fail(error, KindOf(rc), describe, what, rc);
  }

  // Adds `key` with its size to the index. 0 or a negative errno.
  int Index(const std::string& key, uint64_t size) {
    librados::bufferlist value;
    value.append(std::to_string(size));
    return io.omap_set(kIndexObject, {{key, value}});
  }

  // Stores bl under `key` if it is free, and indexes it. True on success;
  // kExists when the key is taken (after making sure the index names it,
  // in case its writer stopped between the two steps).
  bool Create(const std::string& key, librados::bufferlist& bl, BackendError* error) {
    const uint64_t size = bl.length();
    librados::ObjectWriteOperation op;
    op.create(true);
    op.write_full(bl);
    int rc = io.operate(key, &op);
    if (rc == -EEXIST) {
      uint64_t existing = 0;
      time_t mtime = 0;
      if (io.stat(key, &existing, &mtime) == 0) Index(key, existing);
      return Fail(error, "put " + key, rc);
    }
    if (rc < 0) return Fail(error, "put " + key, rc);
    rc = Index(key, size);
    if (rc < 0) {
      // Unlisted, the object would be lost to every listing: take it back.
      io.remove(key);
      return Fail(error, "index " + key, rc);
    }
    return Succeed(error);
  }

  librados::Rados cluster;
  librados::IoCtx io;
  std::string describe;  // "rados:pool/namespace"
  std::string client;    // this connection's locker name, "client.<id>"
};

// Runs `body`, turning an escaping exception into kIo: none may leave a
// backend call.
template <typename Body>
bool Guarded(const Connection& connection, BackendError* error, const std::string& what,
             Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Fail(error, BackendErrorKind::kIo, connection.describe, what + ": " + e.what(), 0);
  } catch (...) {
    return Fail(error, BackendErrorKind::kIo, connection.describe, what, 0);
  }
}

bool TooLarge(const Connection& connection, BackendError* error, const std::string& key) {
  return Fail(error, BackendErrorKind::kInvalid, connection.describe,
              key + " would exceed " + std::to_string(kRadosMaxObjectBytes >> 20) + " MiB", 0);
}

bool InvalidKey(const Connection& connection, BackendError* error, const std::string& key) {
  return Fail(error, BackendErrorKind::kInvalid, connection.describe,
              "invalid key \"" + key + "\"", 0);
}

// Collects the object in memory (it is written in one operation) and
// creates it at Finish. One thread at a time.
class RadosWriter final : public ObjectWriter {
 public:
  RadosWriter(std::shared_ptr<Connection> connection, std::string key)
      : connection_(std::move(connection)), key_(std::move(key)) {}
  RadosWriter(const RadosWriter&) = delete;
  RadosWriter& operator=(const RadosWriter&) = delete;

  bool Append(const uint8_t* data, size_t n, BackendError* error) override {
    if (bytes_.length() + uint64_t{n} > kRadosMaxObjectBytes) {
      return TooLarge(*connection_, error, key_);
    }
    return Guarded(*connection_, error, "write " + key_, [&] {
      bytes_.append(reinterpret_cast<const char*>(data), static_cast<unsigned>(n));
      return Succeed(error);
    });
  }

  bool Finish(BackendError* error) override {
    return Guarded(*connection_, error, "put " + key_,
                   [&] { return connection_->Create(key_, bytes_, error); });
  }

  uint64_t size() const override { return bytes_.length(); }

 private:
  std::shared_ptr<Connection> connection_;
  const std::string key_;
  librados::bufferlist bytes_;  // everything appended so far
};

// A cls_lock lease, named by this connection and a cookie of its own.
class RadosLease final : public Lease {
 public:
  RadosLease(std::shared_ptr<Connection> connection, std::string name, LockMode mode,
             uint32_t seconds, std::string cookie)
      : connection_(std::move(connection)),
        name_(std::move(name)),
        object_(kLockPrefix + name_),
        mode_(mode),
        seconds_(seconds),
        cookie_(std::move(cookie)) {}
  RadosLease(const RadosLease&) = delete;
  RadosLease& operator=(const RadosLease&) = delete;
  ~RadosLease() override {
    BackendError ignored;
    Release(&ignored);
  }

  // Takes or (with flags LIBRADOS_LOCK_FLAG_MUST_RENEW) extends the lock.
  // 0 or a negative errno.
  int Take(uint8_t flags) {
    struct timeval duration = {static_cast<time_t>(seconds_), 0};
    if (mode_ == LockMode::kExclusive) {
      return connection_->io.lock_exclusive(object_, kLockName, cookie_, "grainmere", &duration,
                                            flags);
    }
    return connection_->io.lock_shared(object_, kLockName, cookie_, kSharedTag, "grainmere",
                                       &duration, flags);
  }

  bool Renew(BackendError* error) override {
    return Guarded(*connection_, error, "renew lock " + name_, [&] {
      const int rc = Take(LIBRADOS_LOCK_FLAG_MUST_RENEW);
      if (rc == -ENOENT || rc == -EBUSY) return Lost(error, "renew");
      if (rc < 0) return connection_->Fail(error, "renew lock " + name_, rc);
      return Succeed(error);
    });
  }

  bool Check(BackendError* error) override {
    return Guarded(*connection_, error, "check lock " + name_, [&] {
      int exclusive = 0;
      std::string tag;
      std::list<librados::locker_t> lockers;
      const int rc = connection_->io.list_lockers(object_, kLockName, &exclusive, &tag, &lockers);
      if (rc == -ENOENT) return Lost(error, "check");
      if (rc < 0) return connection_->Fail(error, "check lock " + name_, rc);
      const bool held = std::any_of(lockers.begin(), lockers.end(), [&](const auto& locker) {
        return locker.client == connection_->client && locker.cookie == cookie_;
      });
      return held ? Succeed(error) : Lost(error, "check");
    });
  }

  bool Release(BackendError* error) override {
    return Guarded(*connection_, error, "release lock " + name_, [&] {
      const int rc = connection_->io.unlock(object_, kLockName, cookie_);
      if (rc < 0 && rc != -ENOENT) return connection_->Fail(error, "release lock " + name_, rc);
      return Succeed(error);
    });
  }

 private:
  bool Lost(BackendError* error, const char* operation) {
    return Fail(error, BackendErrorKind::kNotFound, connection_->describe,
                std::string(operation) + " lock " + name_ + ": the lease was lost", 0);
  }

  std::shared_ptr<Connection> connection_;
  const std::string name_;
  const std::string object_;
  const LockMode mode_;
  const uint32_t seconds_;
  const std::string cookie_;
};

class RadosBackend final : public Backend {
 public:
  explicit RadosBackend(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  RadosBackend(const RadosBackend&) = delete;
  RadosBackend& operator=(const RadosBackend&) = delete;

  std::string Describe() const override { return connection_->describe; }

  bool PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                   BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(*connection_, error, key);
    if (n > kRadosMaxObjectBytes) return TooLarge(*connection_, error, key);
    return Guarded(*connection_, error, "put " + key, [&] {
      librados::bufferlist bl = Buffer(data, n);
      return connection_->Create(key, bl, error);
    });
  }

  bool NewObjectWriter(const std::string& key, std::unique_ptr<ObjectWriter>* writer,
                       BackendError* error) override {
    writer->reset();
    if (!IsValidKey(key)) return InvalidKey(*connection_, error, key);
    return Guarded(*connection_, error, "write " + key, [&] {
      uint64_t size = 0;
      time_t mtime = 0;
      const int rc = connection_->io.stat(key, &size, &mtime);
      if (rc == 0) return connection_->Fail(error, "write " + key, -EEXIST);
      if (rc != -ENOENT) return connection_->Fail(error, "write " + key, rc);
      writer->reset(new RadosWriter(connection_, key));
      return Succeed(error);
    });
  }

  bool Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
           BackendError* error) override {
    *got = 0;
    if (!IsValidKey(key)) return InvalidKey(*connection_, error, key);
    if (n == 0) {
      uint64_t size = 0;
      return Stat(key, &size, error);
    }
    return Guarded(*connection_, error, "read " + key, [&] {
      // Read straight into the caller's buffer where librados allows.
      librados::bufferlist bl;
      bl.push_back(ceph::buffer::create_static(static_cast<unsigned>(n),
                                               static_cast<char*>(buffer)));
      const int rc = connection_->io.read(key, bl, n, offset);
      if (rc < 0) return connection_->Fail(error, "read " + key, rc);
      if (bl.length() > n) {
        return Fail(error, BackendErrorKind::kIo, connection_->describe,
                    "read " + key + ": more bytes than asked for", 0);
      }
      if (!bl.is_provided_buffer(static_cast<char*>(buffer))) {
        bl.begin().copy(bl.length(), static_cast<char*>(buffer));
      }
      *got = bl.length();
      return Succeed(error);
    });
  }

  bool Stat(const std::string& key, uint64_t* size, BackendError* error) override {
    *size = 0;
    if (!IsValidKey(key)) return InvalidKey(*connection_, error, key);
    return Guarded(*connection_, error, "stat " + key, [&] {
      time_t mtime = 0;
      const int rc = connection_->io.stat(key, size, &mtime);
      if (rc < 0) return connection_->Fail(error, "stat " + key, rc);
      return Succeed(error);
    });
  }

  bool Delete(const std::string& key, BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(*connection_, error, key);
    return Guarded(*connection_, error, "delete " + key, [&] {
      // The object first: a stop between the two steps leaves an index
      // entry that the next delete of the key removes, never an object
      // that no listing names.
      int rc = connection_->io.remove(key);
      if (rc < 0 && rc != -ENOENT) return connection_->Fail(error, "delete " + key, rc);
      rc = connection_->io.omap_rm_keys(kIndexObject, {key});
      if (rc < 0 && rc != -ENOENT) return connection_->Fail(error, "unindex " + key, rc);
      return Succeed(error);
    });
  }

  bool List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
            std::vector<ObjectEntry>* entries, bool* more, BackendError* error) override {
    entries->clear();
    *more = false;
    return Guarded(*connection_, error, "list " + prefix, [&] {
      std::string after = startAfter;
      bool left = true;
      while (left && (maxKeys == 0 || entries->size() < maxKeys)) {
        uint64_t page = kIndexPage;
        if (maxKeys != 0) page = std::min<uint64_t>(page, maxKeys - entries->size());
        std::map<std::string, librados::bufferlist> values;
        const int rc =
            connection_->io.omap_get_vals2(kIndexObject, after, prefix, page, &values, &left);
        if (rc == -ENOENT) break;  // nothing was ever stored
        if (rc < 0) return connection_->Fail(error, "list " + prefix, rc);
        for (auto& value : values) {
          entries->push_back(ObjectEntry{value.first, std::stoull(value.second.to_str())});
        }
        if (values.empty()) break;
        after = values.rbegin()->first;
      }
      *more = left && !entries->empty();
      return Succeed(error);
    });
  }

  bool CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected,
                      const uint8_t* data, size_t n, BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(*connection_, error, key);
    if (n > kRadosMaxSwapBytes || (expected != nullptr && expected->size() > kRadosMaxSwapBytes)) {
      return Fail(error, BackendErrorKind::kInvalid, connection_->describe,
                  "swap " + key + ": more than " + std::to_string(kRadosMaxSwapBytes >> 10) +
                      " KiB",
                  0);
    }
    return Guarded(*connection_, error, "swap " + key, [&] {
      // The bytes ride along in an attribute, behind a "v" so that an
      // object no swap made (no attribute) never matches, even empty bytes.
      librados::ObjectWriteOperation op;
      if (expected == nullptr) {
        op.create(true);
      } else {
        librados::bufferlist was;
        was.append("v");
        was.append(reinterpret_cast<const char*>(expected->data()),
                   static_cast<unsigned>(expected->size()));
        op.cmpxattr(kSwapAttribute, LIBRADOS_CMPXATTR_OP_EQ, was);
      }
      librados::bufferlist bl = Buffer(data, n);
      librados::bufferlist attribute;
      attribute.append("v");
      attribute.append(bl);
      op.write_full(bl);
      op.setxattr(kSwapAttribute, attribute);
      int rc = connection_->io.operate(key, &op);
      if (rc == -EEXIST || rc == -ECANCELED || rc == -ENOENT) {
        return Fail(error, BackendErrorKind::kConflict, connection_->describe,
                    "swap " + key + ": changed meanwhile", 0);
      }
      if (rc < 0) return connection_->Fail(error, "swap " + key, rc);
      rc = connection_->Index(key, n);
      if (rc < 0 && expected == nullptr) {
        // Unlisted, the new object would be lost to every listing: take it
        // back. A swapped object is listed already; its listed size is
        // then the old one until the next swap.
        connection_->io.remove(key);
        return connection_->Fail(error, "index " + key, rc);
      }
      return Succeed(error);
    });
  }

  bool Lock(const std::string& name, LockMode mode, uint32_t leaseSeconds,
            std::unique_ptr<Lease>* lease, BackendError* error) override {
    lease->reset();
    if (!IsValidKey(name)) {
      return Fail(error, BackendErrorKind::kInvalid, connection_->describe,
                  "invalid lock name \"" + name + "\"", 0);
    }
    if (leaseSeconds == 0) {
      return Fail(error, BackendErrorKind::kInvalid, connection_->describe,
                  "lock " + name + ": a lease of 0 s", 0);
    }
    return Guarded(*connection_, error, "lock " + name, [&] {
      std::unique_ptr<RadosLease> taken(
          new RadosLease(connection_, name, mode, leaseSeconds, RandomCookie()));
      const int rc = taken->Take(0);
      if (rc == -EBUSY || rc == -EEXIST) {
        return Fail(error, BackendErrorKind::kBusy, connection_->describe,
                    "lock " + name + ": held by another", 0);
      }
      if (rc < 0) return connection_->Fail(error, "lock " + name, rc);
      *lease = std::move(taken);
      return Succeed(error);
    });
  }

  // The OSDs acknowledge a write only once it is stored.
  bool WaitAcknowledged(BackendError* error) override { return Succeed(error); }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

bool OpenRadosBackend(const RadosOptions& options, std::unique_ptr<Backend>* backend,
                      BackendError* error) {
  backend->reset();
  auto connection = std::make_shared<Connection>();
  connection->describe = "rados:" + options.pool + "/" + options.nameSpace;
  return Guarded(*connection, error, "connect", [&] {
    int rc = connection->cluster.init(options.clientId.c_str());
    if (rc < 0) return connection->Fail(error, "client " + options.clientId, rc);
    rc = connection->cluster.conf_read_file(options.confPath.empty() ? nullptr
                                                                      : options.confPath.c_str());
    if (rc < 0) {
      const std::string path = options.confPath.empty() ? "the Ceph configuration" : options.confPath;
      return connection->Fail(error, "read " + path, rc);
    }
    // librados waits forever for a monitor or an OSD unless told otherwise.
    const std::string timeout = std::to_string(std::max<uint32_t>(options.timeoutSeconds, 1));
    const char* const settings[][2] = {
        {"rados_osd_op_timeout", timeout.c_str()}, {"rados_mon_op_timeout", timeout.c_str()},
        {"client_mount_timeout", timeout.c_str()}, {"log_to_stderr", "false"},
        {"err_to_stderr", "false"},
    };
    for (const auto& setting : settings) {
      rc = connection->cluster.conf_set(setting[0], setting[1]);
      if (rc < 0) return connection->Fail(error, std::string("set ") + setting[0], rc);
    }
    rc = connection->cluster.connect();
    if (rc < 0) return connection->Fail(error, "connect as client." + options.clientId, rc);
    rc = connection->cluster.ioctx_create(options.pool.c_str(), connection->io);
    if (rc == -ENOENT) {
      return Fail(error, BackendErrorKind::kNotFound, connection->describe,
                  "no pool " + options.pool, 0);
    }
    if (rc < 0) return connection->Fail(error, "open pool " + options.pool, rc);
    connection->io.set_namespace(options.nameSpace);
    // A full pool fails writes with ENOSPC or EDQUOT instead of holding them.
    connection->io.set_pool_full_try();
    connection->client = "client." + std::to_string(connection->cluster.get_instance_id());
    backend->reset(new RadosBackend(std::move(connection)));
    return Succeed(error);
  });
}

}  // namespace grainmere_backends
