// Content types of request bodies.
#pragma once

#include <regex>
#include <string_view>

namespace morra::request {

// Case-insensitive patterns found anywhere in a content type: JSON is
// (application|text)/(json|*+json|json-*) and XML (application|text)/(xml|*+xml),
// each followed by ";" or the end. Compiled once, at start-up.
const std::regex& JsonContentType();
const std::regex& XmlContentType();

bool IsJson(std::string_view content_type);
bool IsXml(std::string_view content_type);

}  // namespace morra::request
