// The XML documents an S3 service answers with that the backend reads: a
// page of a listing (ListObjectsV2) and an error. Parsed with expat.
#ifndef GRAINMERE_BACKENDS_S3_S3_XML_H_
#define GRAINMERE_BACKENDS_S3_S3_XML_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere_backends {
namespace s3 {

// One page of a ListObjectsV2 answer.
struct ListingPage {
  struct Entry {
    std::string key;  // the whole key in the bucket
    uint64_t size = 0;
  };
  std::vector<Entry> entries;     // in the service's order
  bool truncated = false;         // IsTruncated: more keys follow
  std::string continuationToken;  // NextContinuationToken, when truncated
};

// Parses a ListBucketResult document into *page (replaced). True on
// success; false with *problem set when the text is not well-formed XML
// or not a listing, or a size is not a number.
bool ParseListingPage(const std::string& xml, ListingPage* page, std::string* problem);

// The Code and Message of an Error document into *code and *message;
// both empty when the text is no such document (a HEAD answer has none).
void ParseError(const std::string& xml, std::string* code, std::string* message);

}  // namespace s3
}  // namespace grainmere_backends

#endif  // GRAINMERE_BACKENDS_S3_S3_XML_H_
