#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orva {

// Lower-case hexadecimal SHA-256 of the bytes; empty where the system computes none. OpenSSL's on
// Linux (sha256_openssl.cpp), Windows' bcrypt on Windows (sha256_win.cpp).
std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

}  // namespace orva
