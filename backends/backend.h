// Where a store keeps its objects: a flat space of keys, each naming an
// immutable sequence of bytes, with the few operations a store needs to be
// safe when several processes (or hosts) use it at once. Implementations:
// a local folder, an in-memory map (for tests, with a fault-injecting
// wrapper), Ceph RADOS and S3.
//
// Keys are non-empty UTF-8 strings of at most 512 bytes made of letters,
// digits and "-_./", never beginning or ending with "/" and never holding
// "//", "." or ".." as a component; a backend may refuse any other key with
// kInvalid. Listing orders keys by their bytes.
//
// No operation throws: each returns true on success, or false with *error
// saying why (its kind, and a line for a person to read naming the key).
// Every implementation is thread-safe: any number of threads may call one
// backend object at once.
#ifndef GRAINMERE_BACKENDS_BACKEND_H_
#define GRAINMERE_BACKENDS_BACKEND_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace grainmere_backends {

// The kinds of failure a caller can act on.
enum class BackendErrorKind {
  kNone = 0,
  kNotFound,      // the key (or lock) does not exist
  kExists,        // a put-if-absent found the key taken
  kConflict,      // a compare-and-swap found another version
  kBusy,          // a lock is held by someone else
  kTimedOut,      // the engine did not answer within the configured time
  kFull,          // no room: disk, pool or quota full
  kDenied,        // credentials or permissions refused
  kInvalid,       // the key or an argument is not acceptable
  kNotSupported,  // an optional ability this backend lacks
  kIo,            // anything else: the engine failed or the data is damaged
};

// Why an operation failed.
struct BackendError {
  BackendErrorKind kind = BackendErrorKind::kNone;
  int number = 0;    // the system's (or engine's) error number; 0 when none
  std::string text;  // what failed, with the key, for a person to read
};

// One listed object.
struct ObjectEntry {
  std::string key;
  uint64_t size = 0;
};

// An object being written: bytes are appended in order and the object
// appears under its key, whole, only at Finish. Move-free; one thread at a
// time. Destroying an unfinished writer abandons it: nothing appears under
// the key, and whatever was written is removed or left as scratch that no
// listing of keys shows.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  // Appends data[0, n). True on success (the bytes may still be in memory);
  // false with *error, after which only destruction is allowed.
  virtual bool Append(const uint8_t* data, size_t n, BackendError* error) = 0;
  // Makes the object visible under its key with every appended byte, if the
  // key is still free. True on success; kExists when another writer took
  // the key meanwhile (the object is then abandoned); another kind on
  // failure. Durable only after Backend::WaitAcknowledged.
  virtual bool Finish(BackendError* error) = 0;
  // The bytes appended so far.
  virtual uint64_t size() const = 0;
};

// A lock held with a lease: it lasts while its holder renews it. Its
// destructor releases it (without reporting failure).
class Lease {
 public:
  virtual ~Lease() = default;
  // Extends the lease by its duration from now. True on success; false
  // with *error (kNotFound: the lease expired or was broken and someone
  // else may hold the lock now) otherwise; the caller must then stop
  // relying on it.
  virtual bool Renew(BackendError* error) = 0;
  // Checks, at the engine, that this lease still holds the lock: true when
  // it does; false with kNotFound when it was lost (expired, broken, its
  // file removed or replaced), another kind when the check itself failed.
  // A commit calls this just before its commit point.
  virtual bool Check(BackendError* error) = 0;
  // Releases the lock now. True on success or when already lost.
  virtual bool Release(BackendError* error) = 0;
};

// An object opened for many ranged reads (see Backend::NewObjectReader).
// Thread-safe: any number of threads may read at once.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // Reads up to n bytes at `offset` into buffer[0, n); *got is the count,
  // short only at the end of the object. False with *error on failure.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got,
                      BackendError* error) = 0;
};

// Storage that Backend::GetUncached reads into, kept by the caller between
// reads so that steady reading allocates nothing. Move-free; one thread at
// a time.
class UncachedBuffer {
 public:
  UncachedBuffer() = default;
  ~UncachedBuffer();
  UncachedBuffer(const UncachedBuffer&) = delete;
  UncachedBuffer& operator=(const UncachedBuffer&) = delete;
  // Room for n bytes starting at a multiple of `alignment` (a power of two
  // of at least the pointer size), keeping no earlier bytes; null when the
  // room cannot be had.
  uint8_t* Reserve(size_t n, size_t alignment);

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  size_t alignment_ = 0;
};

// An object written in place as it grows, readable through Backend::Get as
// far as it has been written (an optional ability: see
// Backend::NewAppendObject). Writes are durable only after
// Backend::WaitAcknowledged, which also covers objects already destroyed.
// Calls on one object must not overlap; any thread may make them.
class AppendObject {
 public:
  virtual ~AppendObject() = default;
  // Writes data[0, n) at `offset`, all of it or fail. True on success;
  // false with *error (kFull when there is no room).
  virtual bool WriteAt(uint64_t offset, const uint8_t* data, size_t n, BackendError* error) = 0;
  // The alignment that WriteUncachedAt asks of data, offset and n; 0 when
  // this object takes no writes past the engine's cache.
  virtual size_t UncachedAlignment() const = 0;
  // As WriteAt, past the engine's cache (so that it neither makes nor
  // copies cache pages for them), with data, offset and n multiples of
  // UncachedAlignment(). Where the engine refuses such a write after all,
  // the bytes go through the cache. kNotSupported when UncachedAlignment()
  // is 0.
  virtual bool WriteUncachedAt(uint64_t offset, const uint8_t* data, size_t n,
                               BackendError* error) = 0;
};

// How a lock is taken.
enum class LockMode {
  kShared,     // any number of shared holders, no exclusive one
  kExclusive,  // one holder, no shared ones
};

// The store's storage. See the top of this file for keys and errors.
class Backend {
 public:
  virtual ~Backend() = default;

  // What this backend is, for messages and `stats` ("local folder
  // /srv/store", "rados:pool/ns", "s3://bucket/prefix").
  virtual std::string Describe() const = 0;

  // Stores data[0, n) under `key` if no object has that key. True on
  // success; kExists when the key is taken (nothing changed); another kind
  // on failure (nothing appears under the key). This is also the commit
  // point of numbered records: of two writers of one key, exactly one
  // succeeds. Durable only after WaitAcknowledged.
  virtual bool PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                           BackendError* error) = 0;

  // Starts writing a new object under `key` (see ObjectWriter). True with
  // *writer set; kExists when the key is taken already; another kind on
  // failure. Objects may be large (a pack); backends bound memory by
  // writing as they go.
  virtual bool NewObjectWriter(const std::string& key, std::unique_ptr<ObjectWriter>* writer,
                               BackendError* error) = 0;

  // Reads up to n bytes of `key` at `offset` into buffer[0, n); *got is the
  // count, short only at the end of the object (0 at or past it). False
  // with kNotFound when there is no such object, another kind on failure.
  virtual bool Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
                   BackendError* error) = 0;

  // The size of `key` into *size. False with kNotFound when there is none.
  virtual bool Stat(const std::string& key, uint64_t* size, BackendError* error) = 0;

  // Removes `key`. True also when it was not there.
  virtual bool Delete(const std::string& key, BackendError* error) = 0;

  // Up to maxKeys objects (0: no limit) whose keys begin with `prefix` and
  // sort after `startAfter` (empty: from the first), in byte order, into
  // *entries (replaced). *more is true when further keys were left out.
  virtual bool List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
                    std::vector<ObjectEntry>* entries, bool* more, BackendError* error) = 0;

  // Replaces the small object `key` with data[0, n) only if its bytes are
  // still `expected` (or, with expected null, if it does not exist). True
  // on success; kConflict when it changed; kNotSupported where the engine
  // cannot do it (callers then use PutIfAbsent of numbered records).
  virtual bool CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected,
                              const uint8_t* data, size_t n, BackendError* error) = 0;

  // Takes the lock `name` (a key-like name, separate from the objects) in
  // `mode` for a lease of leaseSeconds, without waiting. True with *lease
  // set; kBusy when another holder has it; another kind on failure.
  virtual bool Lock(const std::string& name, LockMode mode, uint32_t leaseSeconds,
                    std::unique_ptr<Lease>* lease, BackendError* error) = 0;

  // Waits until every put, finished writer and delete this backend object
  // reported as done is on stable storage (the local folder forces files
  // and folder entries; engines that acknowledge only what is stored
  // return at once). True on success; false with *error, and then later
  // calls fail too: bytes the system could not write may be dropped.
  virtual bool WaitAcknowledged(BackendError* error) = 0;

  // Opens `key` for many ranged reads without finding it again for each:
  // true with *reader set; kNotFound when there is none. Where the engine
  // keeps an open object (a local file) the reads see that object as it
  // grows, even after its key is deleted or swapped; elsewhere each read
  // is a Get of the key (this default).
  virtual bool NewObjectReader(const std::string& key, std::unique_ptr<ObjectReader>* reader,
                               BackendError* error);

  // Optional abilities: a backend without one answers kNotSupported.

  // Makes the new object `key`, visible at once and written in place
  // through *object (see AppendObject). True with *object set; kExists
  // when the key is taken; kNotSupported where objects cannot grow in
  // place (callers then write whole objects through NewObjectWriter).
  virtual bool NewAppendObject(const std::string& key, std::unique_ptr<AppendObject>* object,
                               BackendError* error);

  // Reads bytes [offset, offset + n) of `key` past the engine's cache into
  // storage from *buffer: true with *data at the first byte asked for and
  // *got the count (short only at the end of the object), valid until the
  // next use of *buffer. kNotFound when there is no such object;
  // kNotSupported where reads cannot bypass the cache (callers then Get).
  virtual bool GetUncached(const std::string& key, uint64_t offset, size_t n,
                           UncachedBuffer* buffer, const uint8_t** data, size_t* got,
                           BackendError* error);

  // Removes what unfinished writers left behind (a killed process's
  // scratch), counting the pieces removed into *removed. Only for a caller
  // that knows no other writer uses the storage. True on success (0 where
  // the backend leaves no scratch).
  virtual bool RemoveScratch(uint64_t* removed, BackendError* error);
};

// Sets *error to `kind` with the text "<what> <key>: <kind's text>" and
// returns false, for the one-line failures of implementations.
bool FailWith(BackendError* error, BackendErrorKind kind, const std::string& what,
              const std::string& key);

// The text of a kind, for messages ("not found", "timed out").
const char* BackendErrorKindText(BackendErrorKind kind);

// True when `key` is acceptable to every backend (see the top of this file).
bool IsValidKey(const std::string& key);

}  // namespace grainmere_backends

#endif  // GRAINMERE_BACKENDS_BACKEND_H_
