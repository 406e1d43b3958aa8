// Helpers shared by the POSIX files of the platform layer. Included only by
// *_posix.cpp files inside platform/.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/platform.h"

namespace kes::platform::posix {

// The system's text for an errno value.
std::string errnoText(int e);

// The number a /proc entry is named by; 0 for anything else.
int procEntryPid(const char* name);

// The identity of a regular file from its status; nothing for anything else.
std::optional<FileIdentity> identityOf(const struct stat& st);

}  // namespace kes::platform::posix
