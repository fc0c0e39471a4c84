/*
 * Turns an XML answer into plain values by running expat over the whole text and reporting each
 * element, as it closes, by its path and text. ElementReader holds the parse state, and the two
 * parse functions pass it a callback that picks out the paths they want. Values gathered this way
 * are checked or handed over after the parse has ended, since a document can prove malformed at
 * its last byte.
 */
#include "backends/s3/s3_xml.h"

#include <expat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace grainmere_backends {
namespace s3 {
namespace {

// Collects the text of the elements at the paths a reader asks about;
// paths are element names joined by '/', from the document element.
class ElementReader {
 public:
  // Parses xml[0, size); `onEnd(path, text)` is called at the end of every
  // element. True when the document is well-formed; else *problem says why.
  template <typename OnEnd>
  static bool Read(const std::string& xml, OnEnd onEnd, std::string* problem) {
    ElementReader reader;
    reader.onEnd_ = [&onEnd](const std::string& path, const std::string& text) {
      onEnd(path, text);
    };
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) {
      *problem = "no memory for the XML parser";
      return false;
    }
    // Expat's handlers are plain functions, so the reader travels to them as the user data
    // pointer.
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, Start, End);
    XML_SetCharacterDataHandler(parser, Text);
    // The final 1 marks this as the last piece, so an unclosed element is an error instead of a
    // wait for more.
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    if (!ok) {
      *problem = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return ok;
  }

 private:
  static void XMLCALL Start(void* data, const XML_Char* name, const XML_Char**) {
    auto* reader = static_cast<ElementReader*>(data);
    // Inside "ListBucketResult/Contents", a start of "Key" makes the path
    // "ListBucketResult/Contents/Key"; the document element gets no leading '/'.
    if (!reader->path_.empty()) reader->path_ += '/';
    reader->path_ += name;
    // A child's start drops its parent's text so far, so the text is complete just for elements
    // without children.
    reader->text_.clear();
  }
  static void XMLCALL End(void* data, const XML_Char*) {
    auto* reader = static_cast<ElementReader*>(data);
    reader->onEnd_(reader->path_, reader->text_);
    reader->text_.clear();
    const size_t slash = reader->path_.rfind('/');
    reader->path_.erase(slash == std::string::npos ? 0 : slash);
  }
  // Expat may deliver one element's text in several pieces, for instance around an entity such as
  // &amp;, so pieces are appended.
  static void XMLCALL Text(void* data, const XML_Char* text, int length) {
    static_cast<ElementReader*>(data)->text_.append(text, static_cast<size_t>(length));
  }

  std::function<void(const std::string&, const std::string&)> onEnd_;
  std::string path_;  // the open elements, outermost first
  std::string text_;  // the text of the innermost open element so far
};

}  // namespace

bool ParseListingPage(const std::string& xml, ListingPage* page, std::string* problem) {
  *page = ListingPage();
  bool listing = false, sizesOk = true;
  ListingPage::Entry entry;
  auto onEnd = [&](const std::string& path, const std::string& text) {
    if (path == "ListBucketResult") {
      listing = true;
    } else if (path == "ListBucketResult/Contents/Key") {
      entry.key = text;
    } else if (path == "ListBucketResult/Contents/Size") {
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so an old value would
      // look like a failure.
      errno = 0;
      entry.size = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0) sizesOk = false;
    } else if (path == "ListBucketResult/Contents") {
      // Contents closes after its Key and Size, so the entry is complete here; the reset keeps its
      // values out of the next one.
      page->entries.push_back(entry);
      entry = ListingPage::Entry();
    } else if (path == "ListBucketResult/IsTruncated") {
      page->truncated = text == "true";
    } else if (path == "ListBucketResult/NextContinuationToken") {
      page->continuationToken = text;
    }
  };
  if (!ElementReader::Read(xml, onEnd, problem)) return false;
  if (!listing) {
    *problem = "the answer is not a listing";
    return false;
  }
  if (!sizesOk) {
    *problem = "a listed size is not a number";
    return false;
  }
  return true;
}

void ParseError(const std::string& xml, std::string* code, std::string* message) {
  code->clear();
  message->clear();
  std::string problem;
  std::string foundCode, foundMessage;
  auto onEnd = [&](const std::string& path, const std::string& text) {
    if (path == "Error/Code") foundCode = text;
    if (path == "Error/Message") foundMessage = text;
  };
  // A malformed document leaves both outputs empty, even if a Code was read before the break.
  if (xml.empty() || !ElementReader::Read(xml, onEnd, &problem)) return;
  *code = foundCode;
  *message = foundMessage;
}

}  // namespace s3
}  // namespace grainmere_backends
