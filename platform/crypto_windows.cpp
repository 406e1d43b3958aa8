// Windows random bytes and SHA-256 through CNG.
#include "platform/common_windows.h"
#include "platform/platform.h"

#include <bcrypt.h>

#include <algorithm>

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace win;

// Fills out in pieces of at most 2^30 bytes because BCryptGenRandom takes a ULONG length; it
// returns false as soon as one piece fails, with earlier pieces already written.
bool randomBytes(std::span<std::uint8_t> out) {
  std::size_t off = 0;
  while (off < out.size()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size() - off, ULONG{1} << 30));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + off, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    off += n;
  }
  return true;
}


struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

// ok is true only when both the SHA-256 provider and its hash object opened; update and finish
// check it first.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // The hash object's memory is left to CNG (null buffer, length 0).
  impl_->ok =
      BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
      BCRYPT_SUCCESS(BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

// Feeds data in pieces of at most 2^30 bytes; after one failed call ok stays false, so later
// updates do nothing and finish gives nothing.
bool Sha256::update(std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (impl_->ok && off < data.size()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(data.size() - off, ULONG{1} << 30));
    impl_->ok = BCRYPT_SUCCESS(
        BCryptHashData(impl_->hash, const_cast<PUCHAR>(data.data() + off), n, 0));
    off += n;
  }
  return impl_->ok;
}

std::optional<std::array<std::uint8_t, 32>> Sha256::finish() {
  if (!impl_->ok) return std::nullopt;
  // Cleared before finishing, so after one finish, whether it succeeds or not, every later update
  // or finish fails.
  impl_->ok = false;
  std::array<std::uint8_t, 32> out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0)))
    return std::nullopt;
  return out;
}

}  // namespace kes::platform
