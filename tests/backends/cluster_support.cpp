/*
 * Reads a cluster's settings from the env file in its folder, and starts and stops private
 * clusters by running a script through the shell. The run's cluster and the private ones go
 * through the same parser, so a test looks up the same names in either. Failures are recorded with
 * gtest but do not end the test: the settings stay empty, and the caller has to look before using
 * them.
 */
#include "tests/backends/cluster_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

namespace grainmere_backends {
namespace cluster {
namespace {

// The NAME=VALUE lines of `path`; empty when it cannot be read.
std::map<std::string, std::string> ReadSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    // Only the first '=' splits, so A=b=c gives A the value b=c. Lines without one are skipped,
    // and a repeated name keeps its last value.
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

}  // namespace

const std::map<std::string, std::string>& Shared() {
  static const std::map<std::string, std::string> settings = [] {
    const char* dir = std::getenv("GRAINMERE_TEST_CLUSTER");
    if (dir == nullptr) return std::map<std::string, std::string>();
    return ReadSettings(std::string(dir) + "/env");
  }();
  // Outside the initializer, which runs once, so that every test asking for a missing cluster
  // fails, not just the first.
  if (settings.empty()) {
    ADD_FAILURE() << "no test cluster: $GRAINMERE_TEST_CLUSTER names no folder with an env file"
                     " (scripts/ceph-cluster start DIR makes one)";
  }
  return settings;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device()() % 100000;
  // The x's keep the numbers apart: without them 1 and 23 would read like 12 and 3.
  return prefix + std::to_string(getpid()) + "x" + std::to_string(salt) + "x" +
         std::to_string(counter++);
}

PrivateCluster::PrivateCluster(bool withGateway, uint64_t memoryBytes) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/ceph-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "cannot make a folder for a private cluster";
    return;
  }
  // Set before the start is tried, so that the destructor also clears up after a cluster that
  // failed to come up.
  dir_ = pattern;
  const std::string memory =
      memoryBytes == 0 ? "" : "GRAINMERE_CEPH_MEMORY_BYTES=" + std::to_string(memoryBytes) + " ";
  const std::string command = memory + "'" + GM_CEPH_CLUSTER_SCRIPT + "' start '" + dir_ +
                              "'" + (withGateway ? "" : " --no-rgw") + " >/dev/null";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "a private cluster did not start: " << command;
    return;
  }
  settings_ = ReadSettings(dir_ + "/env");
}

PrivateCluster::~PrivateCluster() {
  if (dir_.empty()) return;
  const std::string command =
      std::string("'") + GM_CEPH_CLUSTER_SCRIPT + "' stop '" + dir_ + "'; rm -rf '" + dir_ + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "stopping a private cluster failed";
}

std::string PrivateCluster::Get(const std::string& name) const {
  auto it = settings_.find(name);
  return it == settings_.end() ? std::string() : it->second;
}

}  // namespace cluster
}  // namespace grainmere_backends
