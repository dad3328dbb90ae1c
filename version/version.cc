/*
 * Defines the release number and builds the one-line version text.
 */
#include "version/version.h"

namespace morra::version {

const char* const Version = "0.0.2";

std::string Info() {
  return std::string("version: ") + Version + "." + GitVersion + " (built at " + BuildDate + ")";
}

}  // namespace morra::version
