// UTF-8 validity, shared by the writers that must replace invalid bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace morra::value {

// Length (1 to 4) of the valid UTF-8 sequence at the start of s, or 0 when
// it is invalid (overlong forms, surrogates and code points past U+10FFFF
// included). REQUIRES: !s.empty().
size_t ValidUtf8Length(std::string_view s);

}  // namespace morra::value
