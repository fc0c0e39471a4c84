// --store as people write it: folders, RADOS and S3 addresses, and the
// mistakes that must not be taken for a folder.
#include "locator/store_locator.h"

#include <gtest/gtest.h>

namespace grainmere_locator {
namespace {

// The folder rows fix where a colon matters: "./rados:odd" and "C:store" are folders although both
// contain one. In the folder rows b is not checked.
TEST(StoreLocator, EachFormParsesToItsPartsAndPrintsBackTheSame) {
  struct Case {
    const char* text;
    StoreKind kind;
    const char* a;  // path, pool or bucket
    const char* b;  // namespace or prefix
    const char* printed;
  } cases[] = {
      {"/srv/store", StoreKind::kFolder, "/srv/store", "", "/srv/store"},
      {"relative/store", StoreKind::kFolder, "relative/store", "", "relative/store"},
      {"./rados:odd", StoreKind::kFolder, "./rados:odd", "", "./rados:odd"},
      {"C:store", StoreKind::kFolder, "C:store", "", "C:store"},
      {"rados:backups/fleet-1", StoreKind::kRados, "backups", "fleet-1", "rados:backups/fleet-1"},
      {"s3://grainmere-tests/fleet/one", StoreKind::kS3, "grainmere-tests", "fleet/one",
       "s3://grainmere-tests/fleet/one"},
      {"s3://bucket.one/prefix/", StoreKind::kS3, "bucket.one", "prefix", "s3://bucket.one/prefix"},
      {"s3://bucket", StoreKind::kS3, "bucket", "", "s3://bucket"},
  };
  for (const Case& c : cases) {
    StoreLocator locator;
    std::string why;
    // Stops at the first row that does not parse, since the checks below would then read a locator
    // with no meaning.
    ASSERT_TRUE(ParseStoreLocator(c.text, &locator, &why)) << c.text << ": " << why;
    EXPECT_EQ(locator.kind, c.kind) << c.text;
    // Checks just the fields that belong to the row's kind; what the others hold is left open.
    switch (c.kind) {
      case StoreKind::kFolder:
        EXPECT_EQ(locator.path, c.a) << c.text;
        break;
      case StoreKind::kRados:
        EXPECT_EQ(locator.pool, c.a) << c.text;
        EXPECT_EQ(locator.nameSpace, c.b) << c.text;
        break;
      case StoreKind::kS3:
        EXPECT_EQ(locator.bucket, c.a) << c.text;
        EXPECT_EQ(locator.prefix, c.b) << c.text;
        break;
    }
    EXPECT_EQ(LocatorText(locator), c.printed) << c.text;
  }
}

TEST(StoreLocator, AddressesThatAreWrongAreRefusedNotTakenForFolders) {
  struct Case {
    const char* text;
    const char* says;  // part of the reason
  } cases[] = {
      {"", "empty"},
      {"rados:pool", "rados:POOL/NAMESPACE"},
      {"rados:/ns", "rados:POOL/NAMESPACE"},
      {"rados:pool/", "rados:POOL/NAMESPACE"},
      {"rados:pool/ns/more", "rados:POOL/NAMESPACE"},
      {"rados:my pool/ns", "rados:POOL/NAMESPACE"},
      {"s3://", "s3://BUCKET/PREFIX"},
      {"s3://Upper/prefix", "s3://BUCKET/PREFIX"},
      {"s3://ab/prefix", "s3://BUCKET/PREFIX"},
      {"s3://bucket//double", "s3://BUCKET/PREFIX"},
      {"s3://bucket/a/../b", "s3://BUCKET/PREFIX"},
      {"s3:bucket/prefix", "unknown kind of store"},
      {"http://gateway:7480/bucket", "unknown kind of store"},
      {"file:///srv/store", "unknown kind of store"},
  };
  for (const Case& c : cases) {
    StoreLocator locator;
    // Filled beforehand so that the last check proves a refusal clears the path; with a fresh
    // locator it would be empty anyway.
    locator.path = "stale";
    std::string why;
    EXPECT_FALSE(ParseStoreLocator(c.text, &locator, &why)) << c.text;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.text << ": " << why;
    EXPECT_TRUE(locator.path.empty()) << c.text;
  }
}

TEST(StoreLocator, AFolderIsNotOpenedAsAnEngine) {
  StoreLocator folder;
  // Only the path is set, so the test also relies on a default-constructed locator being of the
  // folder kind. The refusal is kInvalid, a wrong call and not an engine failure, and it leaves
  // the backend null.
  folder.path = "/srv/store";
  std::unique_ptr<grainmere_backends::Backend> backend;
  grainmere_backends::BackendError error;
  EXPECT_FALSE(OpenEngineBackend(folder, EngineSettings(), &backend, &error));
  EXPECT_EQ(error.kind, grainmere_backends::BackendErrorKind::kInvalid);
  EXPECT_EQ(backend, nullptr);
}

}  // namespace
}  // namespace grainmere_locator
