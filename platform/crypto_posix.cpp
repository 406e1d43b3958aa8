// POSIX random bytes and SHA-256 through OpenSSL.
#include "platform/platform.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kes::platform {
namespace fs = std::filesystem;

bool randomBytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}


namespace {

// The implementation looked up once: an init given EVP_sha256() looks it up
// again every time, a cost of its own for each of thousands of small files.
const EVP_MD* sha256Method() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx, sha256Method(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::update(std::span<const std::uint8_t> data) {
  if (impl_->ok && !data.empty())
    impl_->ok = EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) == 1;
  return impl_->ok;
}

std::optional<std::array<std::uint8_t, 32>> Sha256::finish() {
  if (!impl_->ok) return std::nullopt;
  impl_->ok = false;
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

}  // namespace kes::platform
