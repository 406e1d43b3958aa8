// The reputation service's answer body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/cloud.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Decodes any bytes as an answer. When one comes back, each result's classification is also
  // passed through cloudLabel.
  auto a = kes::decodeCloudAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (a) {
    for (const auto& [h, c] : a->results) (void)kes::cloudLabel(c);
  }
  return 0;
}
