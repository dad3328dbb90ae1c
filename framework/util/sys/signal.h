// Signal subscription. A subscribed signal is never handled by its default
// action: it is blocked and read from a signal descriptor by one dispatcher
// thread, which hands it to every queue subscribed to it.
//
// A blocked signal is delivered only to threads that do not block it, so a
// program must block the signals it will subscribe to before it starts any
// thread (threads inherit the mask of the thread that creates them).
#pragma once

#include <memory>
#include <vector>

#include "framework/util/sync/sync.h"

namespace morra::sys {

// Blocks the signals in the calling thread (the kill and stop signals cannot
// be blocked and are passed over).
void BlockSignals(const std::vector<int>& signals);
// Unblocks them in the calling thread.
void UnblockSignals(const std::vector<int>& signals);

// Subscribes the queue to the signals until the process ends: each arrival
// is put with TryPut, so a full queue drops it. Blocks the signals in the
// calling thread. Safe to call from any thread.
void Notify(std::shared_ptr<sync::Queue<int>> queue, const std::vector<int>& signals);

}  // namespace morra::sys
