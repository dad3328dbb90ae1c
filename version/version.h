// The service's build-time texts and its version line.
#pragma once

#include <string>

namespace morra::version {

// The release number.
extern const char* const Version;
// The source revision the binary was built from: seven hexadecimal digits
// ("0000000" when the build did not happen in a repository checkout).
extern const char* const GitVersion;
// The build machine's date text at build time, as its date command prints it.
extern const char* const BuildDate;

// "version: <Version>.<GitVersion> (built at <BuildDate>)".
std::string Info();

}  // namespace morra::version
