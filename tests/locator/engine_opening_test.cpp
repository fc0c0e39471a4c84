// Opening RADOS and S3 stores by their --store address on the test
// cluster: the settings the command passes reach the engines, a refused
// credential is one line that names no secret, and an engine nobody
// answers for fails within the timeout.
#include <chrono>

#include <gtest/gtest.h>

#include "locator/store_locator.h"
#include "tests/backends/cluster_support.h"

namespace grainmere_locator {
namespace {

namespace cluster = grainmere_backends::cluster;
using grainmere_backends::Backend;
using grainmere_backends::BackendError;
using grainmere_backends::BackendErrorKind;

// Looks the name up with find, since the shared settings are held by const reference. A name that
// is absent gives an empty string and no failure here, so a missing setting shows up later, in the
// open that uses it.
std::string Setting(const char* name) {
  const auto& settings = cluster::Shared();
  const auto found = settings.find(name);
  return found == settings.end() ? std::string() : found->second;
}

// EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value. A failed
// parse is therefore recorded and the test goes on with whatever the locator holds.
StoreLocator Parse(const std::string& text) {
  StoreLocator locator;
  std::string why;
  EXPECT_TRUE(ParseStoreLocator(text, &locator, &why)) << why;
  return locator;
}

// Sets an environment variable for one test and puts it back after.
class ScopedVariable {
 public:
  // The name is kept as a pointer, so it must outlive the object; the tests pass string literals.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned. had_ keeps a
    // variable that was set but empty apart from one that was unset.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(EngineOpening, RadosAndS3StoresOpenFromTheirAddressesAndSettings) {
  // The S3 key pair travels in the environment, while the endpoint and the Ceph configuration go
  // through EngineSettings. Both variables must stay set until the opens below are done.
  ScopedVariable key("AWS_ACCESS_KEY_ID", Setting("AWS_ACCESS_KEY_ID"));
  ScopedVariable secret("AWS_SECRET_ACCESS_KEY", Setting("AWS_SECRET_ACCESS_KEY"));
  EngineSettings settings;
  settings.cephConf = Setting("CEPH_CONF");
  settings.s3Endpoint = Setting("AWS_ENDPOINT_URL");
  settings.createBucket = true;
  const std::string places[] = {
      "rados:" + Setting("GRAINMERE_RADOS_POOL") + "/" + cluster::UniqueName("open"),
      "s3://grainmere-tests/" + cluster::UniqueName("open"),
  };
  for (const std::string& place : places) {
    std::unique_ptr<Backend> backend;
    BackendError error;
    // ASSERT, because the backend is dereferenced next.
    ASSERT_TRUE(OpenEngineBackend(Parse(place), settings, &backend, &error)) << place << ": " << error.text;
    const uint8_t byte = 7;
    // Succeeds only where no "config" exists yet, hence the unique last part of each address.
    EXPECT_TRUE(backend->PutIfAbsent("config", &byte, 1, &error)) << place << ": " << error.text;
    EXPECT_NE(backend->Describe().find(place.substr(place.find(':') + 1)), std::string::npos)
        << place << " described as " << backend->Describe();
  }
}

TEST(EngineOpening, ARefusedCredentialIsOneLineWithoutTheSecret) {
  const std::string wrongSecret = "not-the-secret-0123456789";
  ScopedVariable key("AWS_ACCESS_KEY_ID", Setting("AWS_ACCESS_KEY_ID"));
  ScopedVariable secret("AWS_SECRET_ACCESS_KEY", wrongSecret);
  EngineSettings settings;
  settings.cephConf = Setting("CEPH_CONF");
  // RADOS is to be refused for this user name, and S3 for a real key id paired with the wrong
  // secret.
  settings.cephId = "nobody";
  settings.s3Endpoint = Setting("AWS_ENDPOINT_URL");
  settings.timeoutSeconds = 3;
  const std::string places[] = {
      "rados:" + Setting("GRAINMERE_RADOS_POOL") + "/" + cluster::UniqueName("open"),
      "s3://grainmere-tests/" + cluster::UniqueName("open"),
  };
  for (const std::string& place : places) {
    std::unique_ptr<Backend> backend;
    BackendError error;
    EXPECT_FALSE(OpenEngineBackend(Parse(place), settings, &backend, &error)) << place;
    // The kind must be a denial, so running into the three-second timeout would not pass for a
    // refusal.
    EXPECT_EQ(error.kind, BackendErrorKind::kDenied) << place << ": " << error.text;
    EXPECT_EQ(error.text.find('\n'), std::string::npos) << place << ": " << error.text;
    EXPECT_EQ(error.text.find(wrongSecret), std::string::npos) << place << ": " << error.text;
  }
}

TEST(EngineOpening, AnEngineThatDoesNotAnswerFailsWithinTheTimeout) {
  ScopedVariable key("AWS_ACCESS_KEY_ID", "key");
  ScopedVariable secret("AWS_SECRET_ACCESS_KEY", "secret");
  // A monitor address and an endpoint where nothing listens.
  const std::string conf = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/grainmere-locator-" +
                           cluster::UniqueName("conf") + ".conf";
  {
    FILE* file = fopen(conf.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // With authentication set to none the client needs no key, so what fails is reaching the
    // monitor. The file is closed before the opens so that the buffered text is on disk when it is
    // read.
    fprintf(file, "[global]\nmon host = 127.0.0.1:1\nauth client required = none\n");
    fclose(file);
  }
  EngineSettings settings;
  settings.cephConf = conf;
  settings.s3Endpoint = "http://127.0.0.1:1";
  settings.timeoutSeconds = 2;
  for (const char* place : {"rados:pool/ns", "s3://bucket/prefix"}) {
    // Taken anew for each place, so one engine's wait does not count against the other.
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Backend> backend;
    BackendError error;
    EXPECT_FALSE(OpenEngineBackend(Parse(place), settings, &backend, &error)) << place;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Well above the two-second setting, to leave room for a slow machine while still catching an
    // open that hangs.
    EXPECT_LT(seconds, 15.0) << place << ": " << error.text;
    // A dead port may refuse the connection at once or stay silent, so both kinds are accepted.
    EXPECT_TRUE(error.kind == BackendErrorKind::kTimedOut || error.kind == BackendErrorKind::kIo)
        << place << ": " << error.text;
  }
  remove(conf.c_str());
}

}  // namespace
}  // namespace grainmere_locator
