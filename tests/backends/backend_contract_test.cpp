// The backend contract (backends/backend.h) as tests, run over every kind
// of backend that a test program instantiates them for (see
// backend_contract.h).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/backends/backend_contract.h"

namespace grainmere_backends {
namespace contract {
namespace {

using Bytes = std::vector<uint8_t>;

// n bytes that differ with `seed` and along the buffer.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes bytes(n);
  // The product wraps modulo 2^32. The shifts below turn a zero state into zero again, so the + 1
  // is what lets seed 0 give a varying pattern: it starts at x = 1.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    // With seed 0, x goes 1, 8193, 8193 (the right shift adds nothing yet), 270369, and its low
    // byte 0x21 becomes the first byte. The same seed gives the same bytes again, so a test can
    // rebuild what a thread wrote instead of keeping it.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The whole object `key`, read through Stat and Get; empty with the test
// failed when it cannot be read.
Bytes ReadAll(Backend* backend, const std::string& key) {
  BackendError error;
  uint64_t size = 0;
  if (!backend->Stat(key, &size, &error)) {
    ADD_FAILURE() << "stat " << key << ": " << error.text;
    return {};
  }
  // One byte more than Stat reported, so that an object longer than its stated size shows as got
  // != size instead of being cut off unseen. It also gives an empty object a real buffer to read
  // into.
  Bytes bytes(size + 1);
  size_t got = 0;
  if (!backend->Get(key, 0, bytes.data(), bytes.size(), &got, &error)) {
    ADD_FAILURE() << "get " << key << ": " << error.text;
    return {};
  }
  EXPECT_EQ(got, size) << key;
  bytes.resize(got);
  return bytes;
}

bool Put(Backend* backend, const std::string& key, const Bytes& bytes) {
  BackendError error;
  const bool ok = backend->PutIfAbsent(key, bytes.data(), bytes.size(), &error);
  // An expectation here, so the failure text is recorded at the put; callers wrap the result in
  // ASSERT_TRUE where the test cannot go on without the object.
  EXPECT_TRUE(ok) << "put " << key << ": " << error.text;
  return ok;
}

// Writes `bytes` through a writer, in pieces of `piece` bytes. True when
// Finish succeeded; *error says why not.
bool WriteInPieces(Backend* backend, const std::string& key, const Bytes& bytes, size_t piece,
                   BackendError* error) {
  std::unique_ptr<ObjectWriter> writer;
  if (!backend->NewObjectWriter(key, &writer, error)) return false;
  // `piece` must not be 0, or the loop would not advance. Empty `bytes` skip the loop, so Finish
  // is then called on a writer that was given nothing. With 3145733 bytes in pieces of 65537 there
  // are 47 full pieces and a last one of 65494.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (!writer->Append(bytes.data() + at, n, error)) return false;
  }
  EXPECT_EQ(writer->size(), bytes.size()) << key;
  return writer->Finish(error);
}

// Every key under `prefix`, through one unbounded listing.
std::vector<std::string> Keys(Backend* backend, const std::string& prefix) {
  std::vector<ObjectEntry> entries;
  // Starts as the wrong answer, so a List that leaves `more` untouched fails below.
  bool more = true;
  BackendError error;
  EXPECT_TRUE(backend->List(prefix, "", 0, &entries, &more, &error)) << error.text;
  EXPECT_FALSE(more) << prefix;
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.key);
  return keys;
}

// Expects a failed call: result false, the kind, and a text naming `name`.
void ExpectFailure(bool result, const BackendError& error, BackendErrorKind kind,
                   const std::string& name, const std::string& what) {
  // `error` is a reference, so callers may make the backend call in the same argument list: the
  // call has filled the error by the time this body reads it. The expectations do not stop the
  // test, so a wrong kind and a wrong text are both reported.
  EXPECT_FALSE(result) << what;
  EXPECT_EQ(error.kind, kind) << what << ": " << BackendErrorKindText(error.kind) << ": "
                              << error.text;
  EXPECT_NE(error.text.find(name), std::string::npos) << what << ": " << error.text;
}

// Lets a set of threads start their racing step together.
class StartLine {
 public:
  // `runners` must be exactly the number of threads that will call Wait: with fewer the line never
  // opens, and a further call would wrap the unsigned count. One object serves one start.
  explicit StartLine(size_t runners) : waiting_(runners) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The last thread to arrive brings the count to 0 and wakes the others without waiting itself.
    // The count changes under the mutex, and the sleepers test it again on waking, so neither an
    // early notify nor a spurious wakeup can let a thread through too soon or leave it asleep.
    if (--waiting_ == 0) {
      ready_.notify_all();
    } else {
      ready_.wait(lock, [this] { return waiting_ == 0; });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  size_t waiting_;
};

TEST_P(BackendContract, ObjectsReadBackWholeHoweverTheyWereWritten) {
  // Nothing, a single byte, one byte over 4096 and five bytes over 3 MiB: the last two leave a
  // remainder at power-of-two block sizes, and the last needs many Append calls.
  const size_t sizes[] = {0, 1, 4097, (3u << 20) + 5};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const Bytes bytes = Pattern(sizes[i], static_cast<uint32_t>(i));
    const std::string put = "put/" + std::to_string(sizes[i]);
    const std::string written = "written/" + std::to_string(sizes[i]);
    ASSERT_TRUE(Put(backend(), put, bytes));
    BackendError error;
    ASSERT_TRUE(WriteInPieces(backend(), written, bytes, 65537, &error)) << error.text;
    for (const std::string& key : {put, written}) {
      // 99 is none of the sizes, so a Stat that succeeds without setting `size` is caught.
      uint64_t size = 99;
      EXPECT_TRUE(backend()->Stat(key, &size, &error)) << key << ": " << error.text;
      EXPECT_EQ(size, sizes[i]) << key;
      EXPECT_TRUE(ReadAll(backend(), key) == bytes) << key;
      // A key is a prefix of itself, so listing by the whole key should give one entry. That
      // relies on no earlier size's digits beginning with this size's: had 10 been stored before
      // 1, "put/1" would match both.
      std::vector<ObjectEntry> entries;
      bool more = true;
      ASSERT_TRUE(backend()->List(key, "", 0, &entries, &more, &error)) << error.text;
      ASSERT_EQ(entries.size(), 1u) << key;
      EXPECT_EQ(entries[0].key, key);
      EXPECT_EQ(entries[0].size, sizes[i]) << key;
    }
  }
  BackendError error;
  EXPECT_TRUE(backend()->WaitAcknowledged(&error)) << error.text;
}

TEST_P(BackendContract, ATakenKeyIsRefusedAndKeepsItsFirstBytes) {
  const std::string key = "snapshots/00000001";
  ASSERT_TRUE(Put(backend(), key, Text("first")));
  BackendError error;
  const Bytes second = Text("second");
  ExpectFailure(backend()->PutIfAbsent(key, second.data(), second.size(), &error), error,
                BackendErrorKind::kExists, key, "put over a taken key");
  std::unique_ptr<ObjectWriter> writer;
  // The refusal is expected when the writer is opened, before a byte is appended; a key taken
  // later is refused at Finish, which the writer test below covers.
  ExpectFailure(backend()->NewObjectWriter(key, &writer, &error), error,
                BackendErrorKind::kExists, key, "writer for a taken key");
  EXPECT_EQ(writer, nullptr);
  EXPECT_TRUE(ReadAll(backend(), key) == Text("first"));

  // Deleted, the key is free again.
  ASSERT_TRUE(backend()->Delete(key, &error)) << error.text;
  ASSERT_TRUE(Put(backend(), key, second));
  EXPECT_TRUE(ReadAll(backend(), key) == second);
}

TEST_P(BackendContract, OneOfManyConcurrentWritersOfAKeyWins) {
  // Half the racers put the object whole, half write it through a writer
  // and race at Finish.
  const size_t racers = 8;
  const std::string key = "records/00000042";
  StartLine start(racers);
  std::vector<BackendError> errors(racers);
  // int, not bool: vector<bool> packs its elements into shared words, so threads storing their own
  // results side by side would race. Here a thread writes just its own elements of `won` and
  // `errors`, and no lock is needed.
  std::vector<int> won(racers, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < racers; ++i) {
    // `i` is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Length and seed both depend on the racer, so the bytes stored at the end tell whose write
      // took effect.
      const Bytes bytes = Pattern(1000 + i, static_cast<uint32_t>(i));
      if (i % 2 == 0) {
        start.Wait();
        won[i] = backend()->PutIfAbsent(key, bytes.data(), bytes.size(), &errors[i]);
        return;
      }
      std::unique_ptr<ObjectWriter> writer;
      // Opened and filled before the start line, so that Finish alone races. The key is sure to be
      // free at this point: the racers that put cannot pass the line until these writers have
      // reached it too.
      const bool made = backend()->NewObjectWriter(key, &writer, &errors[i]) &&
                        writer->Append(bytes.data(), bytes.size(), &errors[i]);
      // Reached even when `made` is false; a racer that returned early would leave the other seven
      // waiting for good.
      start.Wait();
      won[i] = made && writer->Finish(&errors[i]);
    });
  }
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1);
  const size_t winner = static_cast<size_t>(std::find(won.begin(), won.end(), 1) - won.begin());
  for (size_t i = 0; i < racers; ++i) {
    if (i == winner) continue;
    EXPECT_EQ(errors[i].kind, BackendErrorKind::kExists) << "racer " << i << ": " << errors[i].text;
  }
  EXPECT_TRUE(ReadAll(backend(), key) == Pattern(1000 + winner, static_cast<uint32_t>(winner)))
      << "winner " << winner;
  // The losers must leave nothing beside the winner's object, such as a partly written one under
  // another key with this prefix.
  EXPECT_EQ(Keys(backend(), "records/"), std::vector<std::string>{key});
}

TEST_P(BackendContract, ARangedGetIsShortOnlyAtTheEnd) {
  const Bytes bytes = Pattern(1000, 7);
  ASSERT_TRUE(Put(backend(), "packs/p", bytes));
  // The last bytes asked for may lie past the end: offset 990 with n = 20 gives the 10 bytes left
  // of 1000. An offset at the end or far beyond it is a success with 0 bytes, not an error.
  struct {
    uint64_t offset;
    size_t n;
    size_t got;
  } cases[] = {
      {0, 1000, 1000}, {0, 4096, 1000}, {10, 20, 20}, {990, 20, 10}, {999, 1, 1},
      {1000, 10, 0},   {5000, 10, 0},   {0, 0, 0},    {1ull << 40, 1, 0},
  };
  for (const auto& c : cases) {
    // The extra byte at index n is a guard: it must still be 0xEE after the call, or Get wrote
    // more than it was allowed to.
    Bytes buffer(c.n + 1, 0xEE);
    size_t got = 12345;
    BackendError error;
    ASSERT_TRUE(backend()->Get("packs/p", c.offset, buffer.data(), c.n, &got, &error))
        << c.offset << "+" << c.n << ": " << error.text;
    ASSERT_EQ(got, c.got) << c.offset << "+" << c.n;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + c.offset))
        << c.offset << "+" << c.n;
    EXPECT_EQ(buffer[c.n], 0xEE) << "written past n at " << c.offset << "+" << c.n;
  }
}

TEST_P(BackendContract, MissingObjectsAreNotFoundAndDeletingTwiceSucceeds) {
  const std::string key = "index/missing";
  BackendError error;
  uint8_t byte = 0;
  size_t got = 99;
  ExpectFailure(backend()->Get(key, 0, &byte, 1, &got, &error), error, BackendErrorKind::kNotFound,
                key, "get");
  // A failed Get must set the count to 0, so a caller that looks at it does not take old buffer
  // contents for data; the 99 above would show it left alone.
  EXPECT_EQ(got, 0u);
  uint64_t size = 99;
  ExpectFailure(backend()->Stat(key, &size, &error), error, BackendErrorKind::kNotFound, key,
                "stat");
  // The key was never put: Delete promises that the object is gone afterwards, not that it was
  // there, so a delete can be repeated after an unclear result.
  EXPECT_TRUE(backend()->Delete(key, &error)) << error.text;

  ASSERT_TRUE(Put(backend(), key, Text("here")));
  EXPECT_TRUE(backend()->Delete(key, &error)) << error.text;
  EXPECT_TRUE(backend()->Delete(key, &error)) << error.text;
  ExpectFailure(backend()->Stat(key, &size, &error), error, BackendErrorKind::kNotFound, key,
                "stat after delete");
  EXPECT_TRUE(Keys(backend(), "").empty());
}

TEST_P(BackendContract, AListingIsInByteOrderWithinItsPrefix) {
  // '-' < '.' < '/' < digits < upper case < lower case in bytes.
  const std::vector<std::string> stored = {"ab",  "a/10", "B",     "a.b", "a/2",
                                           "b/1", "a",    "a/b/c", "a-b", "a/1"};
  // An object's size is its index in `stored` ("ab" has 0 bytes, "a/1" has 9), which lets the loop
  // below check that a listing pairs the right size with each key. Stored out of order, the keys
  // also show that the backend sorts them.
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_TRUE(Put(backend(), stored[i], Bytes(i, 'x')));
  }
  const std::vector<std::string> underA = {"a/1", "a/10", "a/2", "a/b/c"};
  // `startAfter` is exclusive and need be neither a stored key ("a/0") nor under the prefix ("B").
  // `more` tells whether matching keys remain, not whether the page is full: one key after "a/2"
  // fills a page of 1 with "a/b/c", yet nothing follows, so it is false.
  struct {
    const char* prefix;
    const char* startAfter;
    size_t maxKeys;
    std::vector<std::string> keys;
    bool more;
  } cases[] = {
      {"", "", 0, {"B", "a", "a-b", "a.b", "a/1", "a/10", "a/2", "a/b/c", "ab", "b/1"}, false},
      {"a/", "", 0, underA, false},
      {"a/", "B", 0, underA, false},
      {"a/", "a/0", 0, underA, false},
      {"a/", "a/10", 0, {"a/2", "a/b/c"}, false},
      {"a/", "", 2, {"a/1", "a/10"}, true},
      {"a/", "a/2", 1, {"a/b/c"}, false},
      {"a/", "a/b/c", 0, {}, false},
      {"a", "a/b/c", 0, {"ab"}, false},
      {"", "a/b/c", 0, {"ab", "b/1"}, false},
      {"c", "", 0, {}, false},
      {"a/b/c", "", 0, {"a/b/c"}, false},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::string("\"") + c.prefix + "\" after \"" + c.startAfter + "\" max " + std::to_string(c.maxKeys);
    // Listing must replace what the vector held, so it starts with an entry that would spoil the
    // comparison if it stayed.
    std::vector<ObjectEntry> entries = {ObjectEntry{"stale", 1}};
    // Starts as the opposite of the expected answer, so that it has to be set.
    bool more = !c.more;
    BackendError error;
    ASSERT_TRUE(backend()->List(c.prefix, c.startAfter, c.maxKeys, &entries, &more, &error))
        << what << ": " << error.text;
    std::vector<std::string> keys;
    for (const auto& entry : entries) {
      keys.push_back(entry.key);
      const size_t index = static_cast<size_t>(
          std::find(stored.begin(), stored.end(), entry.key) - stored.begin());
      EXPECT_EQ(entry.size, index) << what << ": " << entry.key;
    }
    EXPECT_EQ(keys, c.keys) << what;
    EXPECT_EQ(more, c.more) << what;
  }
}

TEST_P(BackendContract, PagesOfAListingJoinUpToTheWholeListing) {
  std::vector<std::string> stored;
  for (int i = 0; i < 23; ++i) {
    char key[32];
    // The hex part scatters the keys so that they are not put in sorted order: i = 6 gives
    // "chunks/de/6" and i = 7, as 259 % 256 = 3, "chunks/03/7". The trailing i keeps them
    // distinct.
    std::snprintf(key, sizeof key, "chunks/%02x/%d", (i * 37) % 256, i);
    stored.push_back(key);
    ASSERT_TRUE(Put(backend(), key, Bytes(1, 'x')));
  }
  // Shares "chunks" but not the slash, so it must stay out of a listing of "chunks/": a prefix is
  // matched to its last byte.
  ASSERT_TRUE(Put(backend(), "chunksz", Bytes(1, 'x')));
  // std::string compares its characters as unsigned bytes, the order the contract asks of a
  // listing.
  std::sort(stored.begin(), stored.end());

  std::vector<std::string> paged;
  std::string after;
  bool more = true;
  // 23 keys in pages of 5 take five pages, the last of 3. The bound of 20 ends the test if a
  // backend goes on answering that there is more.
  for (int page = 0; more && page < 20; ++page) {
    std::vector<ObjectEntry> entries;
    BackendError error;
    ASSERT_TRUE(backend()->List("chunks/", after, 5, &entries, &more, &error)) << error.text;
    // `more` from the page before promised at least one further key. The check must also stop the
    // test, since back() below needs an entry.
    ASSERT_FALSE(entries.empty()) << "page " << page;
    EXPECT_LE(entries.size(), 5u);
    for (const auto& entry : entries) paged.push_back(entry.key);
    after = entries.back().key;
  }
  EXPECT_FALSE(more);
  EXPECT_EQ(paged, stored);
  EXPECT_EQ(Keys(backend(), "chunks/"), stored);
}

TEST_P(BackendContract, CompareAndSwapReplacesOnlyTheExpectedBytes) {
  const std::string key = "head";
  const Bytes one = Text("one"), two = Text("two"), other = Text("other");
  BackendError error;
  // A kind without the operation has to say so with its own error kind and store nothing; the rest
  // of the test does not apply to it.
  if (!GetParam().compareAndSwap) {
    ExpectFailure(backend()->CompareAndSwap(key, nullptr, one.data(), one.size(), &error), error,
                  BackendErrorKind::kNotSupported, key, "swap");
    EXPECT_TRUE(Keys(backend(), "").empty());
    return;
  }
  // A null `expected` means that the object must not exist yet: it creates the key here, and the
  // same call conflicts once the key is there.
  ASSERT_TRUE(backend()->CompareAndSwap(key, nullptr, one.data(), one.size(), &error)) << error.text;
  ExpectFailure(backend()->CompareAndSwap(key, nullptr, other.data(), other.size(), &error), error,
                BackendErrorKind::kConflict, key, "create over an existing object");
  ExpectFailure(backend()->CompareAndSwap(key, &two, other.data(), other.size(), &error), error,
                BackendErrorKind::kConflict, key, "swap from the wrong bytes");
  EXPECT_TRUE(ReadAll(backend(), key) == one);
  ASSERT_TRUE(backend()->CompareAndSwap(key, &one, two.data(), two.size(), &error)) << error.text;
  EXPECT_TRUE(ReadAll(backend(), key) == two);

  // Racers swapping from the same bytes: one wins, the others conflict.
  const size_t racers = 6;
  StartLine start(racers);
  std::vector<BackendError> errors(racers);
  std::vector<int> won(racers, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      // 64 bytes can never equal `two`, so after the first swap the bytes the others expect are
      // gone and none of them can succeed in turn.
      const Bytes mine = Pattern(64, static_cast<uint32_t>(i));
      start.Wait();
      won[i] = backend()->CompareAndSwap(key, &two, mine.data(), mine.size(), &errors[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1);
  const size_t winner = static_cast<size_t>(std::find(won.begin(), won.end(), 1) - won.begin());
  for (size_t i = 0; i < racers; ++i) {
    if (i == winner) continue;
    EXPECT_EQ(errors[i].kind, BackendErrorKind::kConflict) << "racer " << i << ": " << errors[i].text;
  }
  EXPECT_TRUE(ReadAll(backend(), key) == Pattern(64, static_cast<uint32_t>(winner)));
}

TEST_P(BackendContract, AWriterShowsNothingBeforeFinishAndAnAbandonedOneLeavesNothing) {
  BackendError error;
  const Bytes bytes = Pattern(300000, 3);
  {
    // The block ends the writer's life after Finish, so the read below also shows that destroying
    // a finished writer leaves the object in place.
    std::unique_ptr<ObjectWriter> writer;
    ASSERT_TRUE(backend()->NewObjectWriter("packs/done", &writer, &error)) << error.text;
    ASSERT_TRUE(writer->Append(bytes.data(), bytes.size(), &error)) << error.text;
    uint64_t size = 0;
    ExpectFailure(backend()->Stat("packs/done", &size, &error), error, BackendErrorKind::kNotFound,
                  "packs/done", "stat before finish");
    EXPECT_TRUE(Keys(backend(), "").empty());
    ASSERT_TRUE(writer->Finish(&error)) << error.text;
  }
  EXPECT_TRUE(ReadAll(backend(), "packs/done") == bytes);
  {
    // Leaving this block without Finish is the abandonment: the writer's destructor has to drop
    // what was appended and free the key for the put below.
    std::unique_ptr<ObjectWriter> writer;
    ASSERT_TRUE(backend()->NewObjectWriter("packs/abandoned", &writer, &error)) << error.text;
    ASSERT_TRUE(writer->Append(bytes.data(), bytes.size(), &error)) << error.text;
  }
  EXPECT_EQ(Keys(backend(), ""), std::vector<std::string>{"packs/done"});
  ASSERT_TRUE(Put(backend(), "packs/abandoned", Text("free again")));

  // A key taken while the writer writes: Finish refuses and the taker's
  // bytes stay.
  std::unique_ptr<ObjectWriter> late;
  // The key is free when the writer is opened and taken before it finishes, so the check made at
  // opening cannot be enough; Finish has to refuse on its own.
  ASSERT_TRUE(backend()->NewObjectWriter("packs/raced", &late, &error)) << error.text;
  ASSERT_TRUE(late->Append(bytes.data(), 1000, &error)) << error.text;
  ASSERT_TRUE(Put(backend(), "packs/raced", Text("taker")));
  ExpectFailure(late->Finish(&error), error, BackendErrorKind::kExists, "packs/raced",
                "finish over a taken key");
  // Destroyed before the read on purpose: cleaning up after the refused writer must not remove the
  // object that now belongs to the taker.
  late.reset();
  EXPECT_TRUE(ReadAll(backend(), "packs/raced") == Text("taker"));
  EXPECT_EQ(Keys(backend(), "packs/"),
            (std::vector<std::string>{"packs/abandoned", "packs/done", "packs/raced"}));
}

TEST_P(BackendContract, LocksAreSharedOrExclusive) {
  const LockMode S = LockMode::kShared, X = LockMode::kExclusive;
  // Two shared holders are the one pair that may hold the lock together; an exclusive one on
  // either side makes the second call fail at once with kBusy.
  struct {
    LockMode first, second;
    bool secondTaken;
  } cases[] = {{S, S, true}, {S, X, false}, {X, S, false}, {X, X, false}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.first == S ? "shared" : "exclusive") + " then " +
                             (c.second == S ? "shared" : "exclusive");
    BackendError error;
    std::unique_ptr<Lease> first, second, elsewhere;
    ASSERT_TRUE(backend()->Lock("locks/store", c.first, 60, &first, &error))
        << what << ": " << error.text;
    ASSERT_NE(first, nullptr);
    const bool taken = backend()->Lock("locks/store", c.second, 60, &second, &error);
    EXPECT_EQ(taken, c.secondTaken) << what;
    if (!taken) {
      ExpectFailure(taken, error, BackendErrorKind::kBusy, "locks/store", what);
      EXPECT_EQ(second, nullptr) << what;
    }
    // Exclusive, and taken while "locks/store" is held: locks of different names do not hinder
    // each other.
    ASSERT_TRUE(backend()->Lock("locks/other", X, 60, &elsewhere, &error))
        << what << ": another lock: " << error.text;
    EXPECT_TRUE(first->Check(&error)) << what << ": " << error.text;

    // Released, the first lock no longer stands in the second's way.
    EXPECT_TRUE(first->Release(&error)) << what << ": " << error.text;
    // Release may be repeated, whereas Check from now on answers kNotFound because the lease is no
    // longer held.
    EXPECT_TRUE(first->Release(&error)) << what << ": released twice: " << error.text;
    ExpectFailure(first->Check(&error), error, BackendErrorKind::kNotFound, "locks/store",
                  what + ": check after release");
    // Only a refused second lock is asked for again. In the shared pair the second lease is still
    // held, and its destructor is what frees it below.
    if (!taken) {
      EXPECT_TRUE(backend()->Lock("locks/store", c.second, 60, &second, &error))
          << what << ": after release: " << error.text;
    }
    // Destroyed, every lease lets its lock go.
    first.reset();
    second.reset();
    elsewhere.reset();
    // An exclusive lock can be had only when no lease is left, so taking it proves that the
    // destructors let go. `after` and `elsewhere` end with this round, which leaves both names
    // free for the next case.
    std::unique_ptr<Lease> after;
    EXPECT_TRUE(backend()->Lock("locks/store", X, 60, &after, &error))
        << what << ": after destruction: " << error.text;
    EXPECT_TRUE(backend()->Lock("locks/other", X, 60, &elsewhere, &error))
        << what << ": after destruction: " << error.text;
  }
  EXPECT_TRUE(Keys(backend(), "").empty()) << "locks are not objects";
}

TEST_P(BackendContract, ALeaseHoldsWhileRenewedAndIsLostOnceItRunsOut) {
  BackendError error;
  std::unique_ptr<Lease> lease, other;
  // The lease lasts 2 seconds. The two waits of 1200 ms come to 2400, so it outlives them only if
  // Renew counts the 2 seconds anew from the time of the call: at the Check, 1200 of 2000 are
  // used.
  ASSERT_TRUE(backend()->Lock("locks/prune", LockMode::kExclusive, 2, &lease, &error))
      << error.text;
  harness()->PassTime(1200);
  ASSERT_TRUE(lease->Renew(&error)) << error.text;
  harness()->PassTime(1200);
  EXPECT_TRUE(lease->Check(&error)) << "renewed lease: " << error.text;
  ExpectFailure(backend()->Lock("locks/prune", LockMode::kExclusive, 2, &other, &error), error,
                BackendErrorKind::kBusy, "locks/prune", "lock under a renewed lease");

  // 3700 ms since the renewal, well past its 2 seconds. The holder learns of the loss through
  // Check, and the lock can be taken by another without any release.
  harness()->PassTime(2500);
  ExpectFailure(lease->Check(&error), error, BackendErrorKind::kNotFound, "locks/prune",
                "check after expiry");
  ASSERT_TRUE(backend()->Lock("locks/prune", LockMode::kExclusive, 60, &other, &error))
      << "lock after expiry: " << error.text;
  // The lapsed holder can neither take the lock back nor break the new one.
  ExpectFailure(lease->Renew(&error), error, BackendErrorKind::kNotFound, "locks/prune",
                "renew after expiry");
  // Releasing a lapsed lease succeeds, as there is nothing left to let go. Neither this nor the
  // destructor may free the lock by its name alone, since the name is now held by `other`, which
  // the last check confirms.
  EXPECT_TRUE(lease->Release(&error)) << error.text;
  lease.reset();
  EXPECT_TRUE(other->Check(&error)) << "the new holder: " << error.text;
}

TEST_P(BackendContract, InvalidKeysAreRefusedByEveryOperation) {
  // One character over the longest key allowed, 512.
  const std::string tooLong(513, 'k');
  // Empty keys and components, "." and ".." as whole components, and characters outside the
  // allowed set: space, backslash, colon, newline and a two-byte UTF-8 letter. A backend may map
  // keys to paths, where these would change meaning.
  const char* const bad[] = {"",      "/a",     "a/",    "a//b", "a/./b", "a/../b", "..",
                             ".",     "a b",    "a\\b",  "a:b",  "a\nb",  "\xc3\xa9"};
  std::vector<std::string> keys(std::begin(bad), std::end(bad));
  keys.push_back(tooLong);
  const Bytes bytes = Text("x");
  for (const auto& key : keys) {
    BackendError error;
    std::unique_ptr<ObjectWriter> writer;
    std::unique_ptr<Lease> lease;
    uint8_t buffer[4];
    size_t got = 0;
    uint64_t size = 0;
    // The operation has run by the time its result is passed in, so `error`, captured by
    // reference, already holds that operation's answer.
    auto check = [&](const char* operation, bool result) {
      EXPECT_FALSE(result) << operation << " \"" << key << "\"";
      EXPECT_EQ(error.kind, BackendErrorKind::kInvalid)
          << operation << " \"" << key << "\": " << error.text;
    };
    check("put", backend()->PutIfAbsent(key, bytes.data(), bytes.size(), &error));
    check("writer", backend()->NewObjectWriter(key, &writer, &error));
    check("get", backend()->Get(key, 0, buffer, sizeof buffer, &got, &error));
    check("stat", backend()->Stat(key, &size, &error));
    check("delete", backend()->Delete(key, &error));
    // Run for kinds without compare-and-swap as well, which must answer kInvalid here and not
    // kNotSupported: the key is to be checked before anything else.
    check("swap", backend()->CompareAndSwap(key, nullptr, bytes.data(), bytes.size(), &error));
    check("lock", backend()->Lock(key, LockMode::kExclusive, 60, &lease, &error));
    EXPECT_EQ(writer, nullptr) << key;
    EXPECT_EQ(lease, nullptr) << key;
  }
  EXPECT_TRUE(Keys(backend(), "").empty());

  // The longest key, every allowed character and dots inside components
  // are taken.
  const std::string longest = std::string(512 - 13, 'k') + "/Az09-_.x/a.b";
  // 499 letters and the 13 characters after them make exactly 512; the assertion keeps the key at
  // the limit if its ending is edited.
  ASSERT_EQ(longest.size(), 512u);
  for (const std::string& key : {longest, std::string("a..b/.x/y.")}) {
    ASSERT_TRUE(Put(backend(), key, bytes)) << key;
    EXPECT_TRUE(ReadAll(backend(), key) == bytes) << key;
  }
}

}  // namespace

std::string NumberedKey(size_t i) {
  char key[32];
  // Zero-padded to five digits so that byte order is number order: 7 gives "chunks/00007". This
  // holds up to 99999; 100000 would sort before 10001.
  std::snprintf(key, sizeof key, "chunks/%05zu", i);
  return key;
}

int PutNumberedKeys(Backend* backend, int count, int threads) {
  std::vector<std::thread> putters;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    putters.emplace_back([&, t] {
      // Thread t takes t, t + threads and so on, so no two threads put the same key and none is
      // left out: with 10 keys and 4 threads, thread 1 puts 1, 5 and 9. `threads` must be at least
      // 1; with 0 nothing is put and the result is still 0.
      for (int i = t; i < count; i += threads) {
        BackendError error;
        const uint8_t byte = 1;
        if (!backend->PutIfAbsent(NumberedKey(static_cast<size_t>(i)), &byte, 1, &error))
          ++failures;
      }
    });
  }
  // The threads use this call's locals by reference, so they have to end before it returns; the
  // count is final only after the last join.
  for (auto& putter : putters) putter.join();
  return failures.load();
}

}  // namespace contract
}  // namespace grainmere_backends
