// POSIX per-user data protection: AES-256-GCM with a per-user key kept in
// an owner-only file.
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

namespace kes::platform {
namespace fs = std::filesystem;

namespace {
// Protected values are laid out as this prefix, then the 12-byte IV, the 16-byte GCM tag and the
// ciphertext.
constexpr std::string_view kMagic = "KSP1";
constexpr std::size_t kKeyLen = 32, kIvLen = 12, kTagLen = 16;

// Returns the 32-byte key from keyDir/user.key; with create false a missing or unusable key is an
// error, so decryption never makes a new key.
std::expected<std::string, Error> userKey(const fs::path& keyDir, bool create) {
  fs::path file = keyDir / "user.key";
  // A key file of any other length is treated as unusable and falls through.
  if (auto k = readFile(file); k && k->size() == kKeyLen) return *k;
  if (!create) return std::unexpected("no protection key");
  std::error_code ec;
  // symlink_status also counts a link or a dangling link at the key path as an existing file to
  // set aside.
  if (fs::exists(fs::symlink_status(file, ec))) {
    // A key file that cannot be used protects nothing; it is kept aside
    // (what it protected may still matter to the user) and a new one made.
    if (auto moved = setAside(file); !moved) return std::unexpected("cannot set the protection key aside: " + moved.error().text());
  }
  makeOwnerOnlyDirs(keyDir);
  std::string key(kKeyLen, '\0');
  if (!randomBytes({reinterpret_cast<std::uint8_t*>(key.data()), key.size()}))
    return std::unexpected("no random bytes");
  // Exclusive create, so two processes never end up with different keys.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // EEXIST means another process created the file first; its key is used if it is already
  // complete, otherwise this call fails.
  if (fd < 0) {
    if (errno == EEXIST) {
      if (auto k = readFile(file); k && k->size() == kKeyLen) return *k;
    }
    return std::unexpected("cannot create protection key");
  }
  // fsync runs even after a short write, and a failed key file is removed so the next call starts
  // over.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    return std::unexpected("cannot write protection key");
  }
  return key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

// For a 5-byte plain the result is 4 + 12 + 16 + 5 = 37 bytes, since GCM ciphertext is as long as
// the plain text.
std::expected<std::string, Error> protectForUser(std::string_view plain,
                                                       const fs::path& keyDir) {
  auto key = userKey(keyDir, true);
  if (!key) return std::unexpected(key.error());
  std::string out(kMagic);
  std::string iv(kIvLen, '\0');
  if (!randomBytes({reinterpret_cast<std::uint8_t*>(iv.data()), iv.size()}))
    return std::unexpected("no random bytes");
  CipherCtx ctx;
  // Sized with 16 spare bytes so EncryptUpdate and EncryptFinal both have room to write.
  std::string ct(plain.size() + 16, '\0');
  int len = 0, total = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, u(*key), u(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::unexpected("encrypt failed");
  total = len;
  if (EVP_EncryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(ct.data()) + total, &len) != 1)
    return std::unexpected("encrypt failed");
  total += len;
  ct.resize(static_cast<std::size_t>(total));
  std::string tag(kTagLen, '\0');
  // The tag is read only after EncryptFinal_ex has completed the encryption.
  if (EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1)
    return std::unexpected("encrypt failed");
  out += iv;
  out += tag;
  out += ct;
  return out;
}

std::expected<std::string, Error> unprotectForUser(std::string_view blob,
                                                         const fs::path& keyDir) {
  // The minimum is 32 bytes; a blob of exactly that size holds an empty ciphertext and decrypts to
  // an empty string.
  if (blob.size() < kMagic.size() + kIvLen + kTagLen || blob.substr(0, kMagic.size()) != kMagic)
    return std::unexpected("not a protected value");
  auto key = userKey(keyDir, false);
  if (!key) return std::unexpected(key.error());
  std::string iv(blob.substr(kMagic.size(), kIvLen));
  std::string tag(blob.substr(kMagic.size() + kIvLen, kTagLen));
  std::string_view ct = blob.substr(kMagic.size() + kIvLen + kTagLen);
  CipherCtx ctx;
  std::string plain(ct.size() + 16, '\0');
  int len = 0, total = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, u(*key), u(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) != 1)
    return std::unexpected("decrypt failed");
  total = len;
  // The expected tag must be set before DecryptFinal_ex, which checks it; a wrong key, IV, tag or
  // ciphertext fails here and no plain text is returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1)
    return std::unexpected("decrypt failed");
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}


}  // namespace kes::platform
