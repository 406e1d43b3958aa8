// Starting detached threads, with the one failure they can have turned into
// a value.
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace kes::platform {

bool startTask(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread to be had (EAGAIN at a process limit): the caller treats it
    // as a failed pass or answers that it is busy.
    return false;
  }
}

}  // namespace kes::platform
