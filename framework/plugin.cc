/*
 * A name-to-plug-in map behind one mutex; Walk copies the non-null entries out under the lock and
 * calls the hook on the copies after releasing it.
 */
#include "framework/plugin.h"

namespace morra::framework {

void PluginRegistry::Store(const std::string& name, std::shared_ptr<Plugin> plugin) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[name] = std::move(plugin);
}

std::shared_ptr<Plugin> PluginRegistry::Load(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  // A name never stored and a name stored with a null pointer both give nullptr.
  return it == entries_.end() ? nullptr : it->second;
}

void PluginRegistry::Delete(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(name);
}

errors::Error PluginRegistry::Walk(const std::function<errors::Error(Plugin&)>& hook) const {
  std::vector<std::shared_ptr<Plugin>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, plugin] : entries_) {
      // The copied shared pointers keep each plug-in alive for the walk even if Delete removes it
      // meanwhile; std::map orders the walk by name.
      if (plugin) snapshot.push_back(plugin);
    }
  }
  for (const auto& plugin : snapshot) {
    if (auto err = hook(*plugin)) return err;
  }
  return errors::Error();
}

}  // namespace morra::framework
