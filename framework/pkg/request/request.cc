#include "framework/pkg/request/request.h"

namespace morra::request {

namespace {

// std::regex has no inline (?i:...) groups; the flag does the same.
constexpr auto kFlags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;

bool Search(const std::regex& pattern, std::string_view text) {
  return std::regex_search(text.begin(), text.end(), pattern);
}

// Both patterns are compiled when the process starts.
[[maybe_unused]] const bool patterns_ready = (JsonContentType(), XmlContentType(), true);

}  // namespace

const std::regex& JsonContentType() {
  static const std::regex pattern(R"((application|text)/(json|.*\+json|json\-.*)(;|$))", kFlags);
  return pattern;
}

const std::regex& XmlContentType() {
  static const std::regex pattern(R"((application|text)/(xml|.*\+xml)(;|$))", kFlags);
  return pattern;
}

bool IsJson(std::string_view content_type) { return Search(JsonContentType(), content_type); }

bool IsXml(std::string_view content_type) { return Search(XmlContentType(), content_type); }

}  // namespace morra::request
