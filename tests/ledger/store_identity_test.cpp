// A store's identity object and each host's cache folder of it.
#include "ledger/store_identity.h"

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "ledger/cache_folder.h"

namespace grainmere_ledger {
namespace {

using grainmere_backends::BackendError;

TEST(StoreIdentity, AStoreIsMadeOnceAndReadsBackWithItsSettings) {
  std::unique_ptr<grainmere_backends::Backend> backend = grainmere_backends::NewMemoryBackend();
  // The id is passed in empty and filled by CreateStoreIdentity, which is why its length is
  // checked afterwards.
  StoreIdentity made{"", "cdc", "zstd:3", "65536"};
  LedgerError error;
  ASSERT_TRUE(CreateStoreIdentity(backend.get(), &made, &error)) << error.text;
  EXPECT_EQ(made.id.size(), 32u);

  // Its settings differ from the first ones, so the read below also shows that the refused call
  // overwrote nothing.
  StoreIdentity again{"", "fixed", "none", ""};
  EXPECT_FALSE(CreateStoreIdentity(backend.get(), &again, &error));
  EXPECT_EQ(error.kind, LedgerErrorKind::kRefused);
  EXPECT_NE(error.text.find("exists"), std::string::npos) << error.text;

  StoreIdentity read;
  ASSERT_TRUE(ReadStoreIdentity(backend.get(), &read, &error)) << error.text;
  EXPECT_EQ(read.id, made.id);
  EXPECT_EQ(read.chunker, "cdc");
  EXPECT_EQ(read.compression, "zstd:3");
  EXPECT_EQ(read.minSegment, "65536");
}

TEST(StoreIdentity, AMissingOrForeignConfigIsRefused) {
  struct Case {
    const char* what;
    const char* config;  // null: none
    LedgerErrorKind kind;
  } cases[] = {
      {"no config", nullptr, LedgerErrorKind::kRefused},
      {"another program's", "[core]\nbare = true\n", LedgerErrorKind::kDamaged},
      {"a short id", "grainmere-store-config 1\nid=abc\n", LedgerErrorKind::kDamaged},
      {"no final line break", "grainmere-store-config 1\nid=00000000000000000000000000000000", LedgerErrorKind::kDamaged},
  };
  // Each case has a backend of its own, so a config put by one cannot turn up in the next.
  for (const Case& c : cases) {
    std::unique_ptr<grainmere_backends::Backend> backend = grainmere_backends::NewMemoryBackend();
    BackendError backendError;
    // A null config leaves the key absent, which must be reported as kRefused. A config that is
    // present but malformed must be kDamaged, so the two stay distinguishable.
    if (c.config != nullptr) {
      const std::string text = c.config;
      ASSERT_TRUE(backend->PutIfAbsent(kIdentityKey, reinterpret_cast<const uint8_t*>(text.data()),
                                       text.size(), &backendError));
    }
    StoreIdentity read;
    LedgerError error;
    EXPECT_FALSE(ReadStoreIdentity(backend.get(), &read, &error)) << c.what;
    EXPECT_EQ(error.kind, c.kind) << c.what << ": " << error.text;
    // A failed read must not hand back a partly parsed identity, even where the text held an id
    // line.
    EXPECT_TRUE(read.id.empty()) << c.what;
  }
}

// A given folder is used as it stands, without the store id. Otherwise the id goes under the first
// absolute base: "relative/cache" is passed over in favour of the home folder, and a trailing
// slash is not doubled, so home "/" gives "/.cache/grainmere/" and the id. With no absolute base
// the call is refused.
TEST(CacheFolder, TheOptionThenXdgCacheHomeThenHome) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* given;
    const char* xdg;
    const char* home;
    const char* folder;  // null: refused
  } cases[] = {
      {"/srv/cache", "/x", "/home/u", "/srv/cache"},
      {"", "/x/cache/", "/home/u", "/x/cache/grainmere/0123456789abcdef0123456789abcdef"},
      {"", nullptr, "/home/u", "/home/u/.cache/grainmere/0123456789abcdef0123456789abcdef"},
      {"", "", "/home/u/", "/home/u/.cache/grainmere/0123456789abcdef0123456789abcdef"},
      {"", "relative/cache", "/", "/.cache/grainmere/0123456789abcdef0123456789abcdef"},
      {"", nullptr, nullptr, nullptr},
      {"", "relative", "also-relative", nullptr},
  };
  for (const Case& c : cases) {
    // Starts out non-empty so that the refused cases prove the folder is cleared, not merely left
    // unset.
    std::string folder = "stale", why;
    const bool ok = CacheFolder(c.given, id, c.xdg, c.home, &folder, &why);
    EXPECT_EQ(ok, c.folder != nullptr) << c.given << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    EXPECT_EQ(folder, c.folder != nullptr ? c.folder : "") << (c.xdg ? c.xdg : "-");
    // The reason must be filled on refusal and stay empty on success.
    EXPECT_EQ(why.empty(), ok);
  }
}

}  // namespace
}  // namespace grainmere_ledger
