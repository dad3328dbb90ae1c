// The process-wide pool of growable byte buffers. A buffer from GetBuffer is
// empty (its storage may be larger from earlier use); PutBuffer empties it
// and gives it back. The pool only saves allocations and may drop idle
// buffers. Safe for use from any thread.
#pragma once

#include <memory>
#include <string>

namespace morra::pool {

using Buffer = std::unique_ptr<std::string>;

Buffer GetBuffer();
void PutBuffer(Buffer buffer);

}  // namespace morra::pool
