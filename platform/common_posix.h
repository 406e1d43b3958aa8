// Helpers shared by the POSIX files of the platform layer. Included only by
// *_posix.cpp files inside platform/.
#pragma once

#include <string>

namespace kes::platform::posix {

// The system's text for an errno value.
std::string errnoText(int e);

// The number a /proc entry is named by; 0 for anything else.
int procEntryPid(const char* name);

}  // namespace kes::platform::posix
