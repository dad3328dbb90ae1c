/*
 * Creates applications: New builds a fresh one from the setters, while Init builds one on the
 * first call and returns it to every later caller.
 */
#include "framework/instance.h"

#include <mutex>

namespace morra::framework {

std::shared_ptr<Application> New(const std::vector<Option>& setters) {
  return std::make_shared<Application>(NewOptions(setters));
}

std::shared_ptr<Application> Init(const std::vector<Option>& setters) {
  static std::once_flag once;
  static std::shared_ptr<Application> app;
  std::call_once(once, [&] { app = New(setters); });
  return app;
}

}  // namespace morra::framework
