// Signed HTTP requests to an S3 service through libcurl (AWS Signature
// Version 4), with timeouts and bounded retries, over a pool of kept-alive
// connections. Knows nothing of stores or keys: the backend builds the
// requests and reads the answers.
#ifndef GRAINMERE_BACKENDS_S3_S3_CLIENT_H_
#define GRAINMERE_BACKENDS_S3_S3_CLIENT_H_

#include <ctime>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace grainmere_backends {
namespace s3 {

// How to reach the service. The secret never leaves the signing code: no
// message, log line or error text holds it.
struct ClientSettings {
  std::string endpoint;   // "http://host:port", no trailing '/'
  std::string region;     // signs the requests
  std::string accessKey;
  std::string secretKey;
  uint32_t timeoutSeconds = 10;  // to connect, and the longest stall of a transfer
  uint32_t attempts = 3;         // tries of a request that failed in a way that may pass
};

// One request.
struct Request {
  const char* method = "GET";    // GET, PUT, HEAD or DELETE
  std::string path;              // "/bucket/key", every byte safe in a URL path
  std::string query;             // canonical: names sorted, values encoded; may be empty
  std::vector<std::string> headers;  // "Name: value" lines
  const uint8_t* body = nullptr;     // body[0, bodySize) is sent by a PUT
  size_t bodySize = 0;
  // A successful GET's body goes to sink[0, sinkSize) (the rest of it is
  // dropped) and its count to Response::received, when sink is set; every
  // other body goes to Response::text, up to 16 MiB.
  void* sink = nullptr;
  size_t sinkSize = 0;
  uint64_t sinkOffset = 0;  // where the asked-for range starts (a 200 answer starts at 0)
};

// The answer to a request.
struct Response {
  long status = 0;             // the HTTP status of the last try
  std::string text;            // the body, when not sent to the sink
  size_t received = 0;         // bytes put into the sink
  uint64_t contentLength = 0;  // Content-Length, when the answer had one
  std::string etag;            // ETag without quotes; empty when none
  time_t date = 0;             // the service's Date header (its clock); 0 when none
  uint32_t tries = 0;          // how many times the request was sent
};

// A transport failure: no HTTP answer was had.
struct TransportFailure {
  bool timedOut = false;  // the service did not answer within the timeout
  std::string text;       // why, for a person
};

// Sends requests. Thread-safe: any number of threads may call Perform.
class Client {
 public:
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request`, again after a short wait (doubling each time) while it
  // fails in the transport or with a 500, 502, 503 or 504, up to the
  // configured tries. True with *response set when an HTTP answer came
  // (whatever its status); false with *failure set when none did.
  bool Perform(const Request& request, Response* response, TransportFailure* failure);

  const std::string& endpoint() const { return settings_.endpoint; }

 private:
  void* TakeHandle();
  void GiveBack(void* handle);

  const ClientSettings settings_;
  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL handles kept for their open connections
};

// `text` encoded for a URL's query: every byte but A-Z a-z 0-9 - _ . ~ as %XX.
std::string QueryEncode(const std::string& text);

}  // namespace s3
}  // namespace grainmere_backends

#endif  // GRAINMERE_BACKENDS_S3_S3_CLIENT_H_
