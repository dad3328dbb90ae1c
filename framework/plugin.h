// Plug-ins: optional extensions whose hooks the lifecycle calls at fixed
// points of the start and stop sequences, and the registry that holds them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::framework {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // After the management endpoints are registered.
  virtual errors::Error AfterStart() = 0;
  // After the gateway has stopped.
  virtual errors::Error AfterStop() = 0;
  // After the channels are serving, before the server hook starts.
  virtual errors::Error BeforeStart() = 0;
  // After the application context is cancelled.
  virtual errors::Error BeforeStop() = 0;
  // The next three are for the plug-in's owner; the lifecycle never calls them.
  virtual errors::Error Mount(const sync::Context& ctx) = 0;
  virtual std::string Name() = 0;
  virtual errors::Error Umount() = 0;
};

// A registry safe for concurrent use. A name may map to nothing (a null
// pointer), which the walks pass over.
class PluginRegistry {
 public:
  void Store(const std::string& name, std::shared_ptr<Plugin> plugin);
  std::shared_ptr<Plugin> Load(const std::string& name) const;
  void Delete(const std::string& name);

  // Calls hook on each plug-in in the registry's own order and stops at the
  // first failure, which it returns. The hooks run without the registry's
  // lock held, on a snapshot taken at the start of the walk.
  errors::Error Walk(const std::function<errors::Error(Plugin&)>& hook) const;

 private:
  mutable std::mutex mu_;  // guards entries_ only; never held while a hook runs
  std::map<std::string, std::shared_ptr<Plugin>> entries_;
};

}  // namespace morra::framework
