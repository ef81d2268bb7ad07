// SHA-256 from Windows' own cryptography (bcrypt), in place of OpenSSL's on Linux.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "protocol/sha256.h"

namespace orva {
namespace {

constexpr std::size_t kDigestBytes = 32;

// One hash object over the SHA-256 provider; each fails only where the system lacks SHA-256.
bool Digest(const std::uint8_t* data, std::size_t size, unsigned char (&digest)[kDigestBytes]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  while (ok && size > 0) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data), chunk, 0));
    data += chunk;
    size -= chunk;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, kDigestBytes, 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

}  // namespace

std::string Sha256Hex(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[kDigestBytes];
  if (!Digest(data, size, digest)) return {};
  std::string hex;
  char buf[3];
  for (const unsigned char byte : digest) {
    std::snprintf(buf, sizeof buf, "%02x", byte);
    hex += buf;
  }
  return hex;
}

}  // namespace orva
