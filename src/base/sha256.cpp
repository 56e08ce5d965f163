/*
 * Computes SHA-256 through OpenSSL's EVP interface, either piece by piece through Sha256 or in one
 * call over a byte span, an open descriptor or a file path. Each Sha256 owns one EVP context,
 * which is set up in the constructor and set up again after every finish(), so one object can hash
 * several messages in turn. The descriptor and file helpers read fixed-size chunks into one reused
 * buffer and return the digest as lower-case hex, reporting read and open failures as
 * std::system_error carrying errno.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace murmurel {
namespace {

// 1 MiB per read call: a file of 2 MiB plus 3 bytes takes three reads with data and a fourth that
// returns 0.
constexpr std::size_t kReadSize = 1 << 20;

// Fetched once: handing EVP_sha256() to every init makes OpenSSL 3 look the
// implementation up again each time.
const EVP_MD* sha256Algorithm() {
  // Static initialisation runs the lambda on the first call; if it throws, the static stays
  // uninitialised and the next call fetches again.
  static const EVP_MD* const algorithm = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw std::runtime_error("OpenSSL has no SHA-256");
    return fetched;
  }();
  return algorithm;
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* context = nullptr;

  void start() {
    if (EVP_DigestInit_ex(context, sha256Algorithm(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->context = EVP_MD_CTX_new();
  if (impl_->context == nullptr) throw std::bad_alloc();
  try {
    impl_->start();
  } catch (...) {
    EVP_MD_CTX_free(impl_->context);
    throw;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->context); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(impl_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Any length other than 32 counts as failure, so a returned digest has every byte written.
  if (EVP_DigestFinal_ex(impl_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  // Ready for the next message rather than left finalised.
  impl_->start();
  return digest;
}

std::string toLowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first, so byte 0xA0 becomes "a0".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return toLowerHex(hash.finish());
}

std::string sha256HexOfDescriptor(int fd) {
  Sha256 hash;
  std::vector<std::uint8_t> buffer(kReadSize);
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      // A read interrupted by a signal is retried rather than failing the hash.
      if (errno == EINTR) continue;
      throwErrno(errno, "read");
    }
    if (count == 0) break;
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(count)));
  }
  return toLowerHex(hash.finish());
}

std::string sha256HexOfFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "open " + path.string());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  try {
    std::string hex = sha256HexOfDescriptor(fd);
    ::close(fd);
    return hex;
  } catch (const std::system_error& error) {
    ::close(fd);
    // The error keeps its errno code but is reworded to name the path.
    throw std::system_error(error.code(), "read " + path.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace murmurel
