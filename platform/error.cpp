/*
 * Builds Error values for child programs: an exit gives "exit status N" and keeps N as exitCode; a
 * signal gives the text alone.
 */
#include "platform/error.h"

#include <ostream>

namespace kes {

std::string exitStatusText(long long code) { return "exit status " + std::to_string(code); }

Error Error::exited(long long code) {
  Error e(exitStatusText(code));
  e.exitCode_ = code;
  return e;
}

Error Error::signalled(int sig) { return Error("signal: " + std::to_string(sig)); }

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.text(); }

}  // namespace kes
