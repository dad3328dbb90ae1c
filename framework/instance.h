// Creating the application: New for a fresh object, Init for the one
// process-wide application.
#pragma once

#include <memory>
#include <vector>

#include "framework/options.h"
#include "framework/service.h"

namespace morra::framework {

// A new application whose options come from NewOptions(setters) and whose
// start instant is now.
std::shared_ptr<Application> New(const std::vector<Option>& setters = {});

// The process-wide application: created with New by the first call; later
// calls (also concurrent ones, which wait for the first) ignore their
// setters and return the same object.
std::shared_ptr<Application> Init(const std::vector<Option>& setters = {});

}  // namespace morra::framework
