// What the engine backends' tests know about the test cluster: the
// cluster that the test run starts (its NAME=VALUE file, named by
// $GRAINMERE_TEST_CLUSTER), names that no other test uses, and private
// clusters for tests that stop a daemon.
#ifndef GRAINMERE_TESTS_BACKENDS_CLUSTER_SUPPORT_H_
#define GRAINMERE_TESTS_BACKENDS_CLUSTER_SUPPORT_H_

#include <cstdint>
#include <map>
#include <string>

namespace grainmere_backends {
namespace cluster {

// The settings of the run's cluster (CEPH_CONF, AWS_ENDPOINT_URL, ...), or
// an empty map (and a test failure saying why) when there is none.
const std::map<std::string, std::string>& Shared();

// A name of letters and digits, beginning with `prefix`, that no other
// test process and no other call in this one gets.
std::string UniqueName(const std::string& prefix);

// A cluster of its own for one test (scripts/ceph-cluster in a scratch
// folder), for tests that stop or pause its daemons; stopped and removed
// when destroyed.
class PrivateCluster {
 public:
  // Starts it, with radosgw when `withGateway`, its OSD holding up to
  // `memoryBytes` (0: the script's default). ok() tells whether it came up.
  explicit PrivateCluster(bool withGateway, uint64_t memoryBytes = 0);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  bool ok() const { return !settings_.empty(); }
  // A setting, as Shared() has them; empty when missing.
  std::string Get(const std::string& name) const;

 private:
  std::string dir_;
  std::map<std::string, std::string> settings_;
};

}  // namespace cluster
}  // namespace grainmere_backends

#endif  // GRAINMERE_TESTS_BACKENDS_CLUSTER_SUPPORT_H_
