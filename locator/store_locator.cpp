/*
 * Turns the text naming a store into a locator, turns a locator back into text, and picks the
 * opener for its engine. Parsing tries the known schemes first, then refuses text that resembles
 * another address, and takes what remains as a folder path. It works on a local locator and copies
 * it out only when every part has passed, so callers get a complete result or a default one.
 * Opening sends RADOS and S3 locators to their openers and answers a folder with an error.
 */
#include "locator/store_locator.h"

#include "locator/engine_openers.h"

namespace grainmere_locator {
namespace {

constexpr char kRadosScheme[] = "rados:";
constexpr char kS3Scheme[] = "s3://";
constexpr char kRadosForm[] = "a RADOS store is rados:POOL/NAMESPACE";
constexpr char kS3Form[] = "an S3 store is s3://BUCKET/PREFIX";

bool StartsWith(const std::string& text, const char* prefix) {
  // compare clamps the length to the text's end, so a text shorter than the prefix is unequal
  // rather than out of range.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool Refuse(const std::string& why, std::string* out, StoreLocator* locator) {
  *locator = StoreLocator();
  *out = why;
  return false;
}

// A pool or namespace name: printable, no "/" (which would make the
// address mean another store), no spaces.
bool IsRadosName(const std::string& name) {
  if (name.empty()) return false;
  // Read as unsigned so that bytes above 0x7f, as in UTF-8 names, pass; as negative chars they
  // would fall below the space and be refused.
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '/') return false;
  }
  return true;
}

// An S3 bucket name: 3 to 63 lower-case letters, digits, "." and "-",
// beginning and ending with a letter or digit.
bool IsBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return alnum(name.front()) && alnum(name.back());
}

// True when `text` starts with "letters:" followed by "//", the way an
// address of some other kind does ("http://", "file://").
bool LooksLikeAddress(const std::string& text) {
  size_t i = 0;
  // Digits, "+", "-" and "." count only after a first letter, so "./rados:x" stops at once with i
  // at 0 and stays a folder.
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
                             (i > 0 && ((text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                                        text[i] == '-' || text[i] == '.')))) {
    ++i;
  }
  return i > 0 && text.compare(i, 3, "://") == 0;
}

}  // namespace

bool ParseStoreLocator(const std::string& text, StoreLocator* locator, std::string* why) {
  *locator = StoreLocator();
  why->clear();
  if (text.empty()) return Refuse("the store's place is empty", why, locator);
  StoreLocator parsed;
  if (StartsWith(text, kRadosScheme)) {
    const std::string rest = text.substr(std::char_traits<char>::length(kRadosScheme));
    // Only the first slash divides: "rados:p/a/b" gives pool "p" and namespace "a/b", which
    // IsRadosName then refuses.
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return Refuse(std::string(kRadosForm) + " (no namespace in " + text + ")", why, locator);
    parsed.kind = StoreKind::kRados;
    parsed.pool = rest.substr(0, slash);
    parsed.nameSpace = rest.substr(slash + 1);
    if (!IsRadosName(parsed.pool) || !IsRadosName(parsed.nameSpace)) {
      return Refuse(std::string(kRadosForm) + ", each a name without spaces or \"/\" (not " + text + ")", why,
                    locator);
    }
  } else if (StartsWith(text, kS3Scheme)) {
    const std::string rest = text.substr(std::char_traits<char>::length(kS3Scheme));
    const size_t slash = rest.find('/');
    parsed.kind = StoreKind::kS3;
    parsed.bucket = rest.substr(0, slash);
    if (slash != std::string::npos) parsed.prefix = rest.substr(slash + 1);
    while (!parsed.prefix.empty() && parsed.prefix.back() == '/') parsed.prefix.pop_back();
    if (!IsBucketName(parsed.bucket)) {
      return Refuse(std::string(kS3Form) + ", the bucket 3 to 63 lower-case letters, digits, \".\" or \"-\" (not " +
                        text + ")",
                    why, locator);
    }
    // The check follows the trimming of trailing slashes, so "a/b//" is tested as "a/b"; an empty
    // prefix skips it because it means the bucket's top.
    if (!parsed.prefix.empty() && !grainmere_backends::IsValidKey(parsed.prefix)) {
      return Refuse(std::string(kS3Form) + ", the prefix of letters, digits and \"-_./\" (not " + text + ")", why,
                    locator);
    }
  } else if (StartsWith(text, "s3:") || LooksLikeAddress(text)) {
    return Refuse("unknown kind of store " + text +
                      ": give a folder, rados:POOL/NAMESPACE or s3://BUCKET/PREFIX (a folder of that name as ./" +
                      text + ")",
                  why, locator);
  } else {
    parsed.path = text;
  }
  *locator = parsed;
  return true;
}

std::string LocatorText(const StoreLocator& locator) {
  switch (locator.kind) {
    case StoreKind::kRados:
      return kRadosScheme + locator.pool + "/" + locator.nameSpace;
    case StoreKind::kS3:
      return kS3Scheme + locator.bucket + (locator.prefix.empty() ? "" : "/" + locator.prefix);
    case StoreKind::kFolder:
      break;
  }
  return locator.path;
}

bool EngineNotBuilt(const StoreLocator& locator, const char* libraries,
                    std::unique_ptr<grainmere_backends::Backend>* backend,
                    grainmere_backends::BackendError* error) {
  // Any backend the caller still held is released, so a false return never leaves an old one in
  // place.
  backend->reset();
  error->kind = grainmere_backends::BackendErrorKind::kNotSupported;
  error->number = 0;
  error->text = LocatorText(locator) + ": this grainmere was built without " + libraries;
  return false;
}

bool OpenEngineBackend(const StoreLocator& locator, const EngineSettings& settings,
                       std::unique_ptr<grainmere_backends::Backend>* backend,
                       grainmere_backends::BackendError* error) {
  backend->reset();
  *error = grainmere_backends::BackendError();
  switch (locator.kind) {
    case StoreKind::kRados:
      return OpenRadosStore(locator, settings, backend, error);
    case StoreKind::kS3:
      return OpenS3Store(locator, settings, backend, error);
    case StoreKind::kFolder:
      // Leaves the switch for the kInvalid answer below.
      break;
  }
  error->kind = grainmere_backends::BackendErrorKind::kInvalid;
  error->text = locator.path + ": a folder is opened by the store itself";
  return false;
}

}  // namespace grainmere_locator
