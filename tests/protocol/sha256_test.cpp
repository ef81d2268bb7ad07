// SHA-256 against the published test vectors (FIPS 180-2), on each platform's own implementation:
// OpenSSL on Linux, bcrypt on Windows.
#include "protocol/sha256.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/case_name.h"

namespace orva {
namespace {

// One vector: the name labels the case, the input is a std::string so that its length travels with
// it, and the digest is lower-case hex, so Sha256Hex must give lower case to match.
struct Sha256Case {
  const char* name;
  std::string input;
  const char* digest;
  // GoogleTest finds this overload by argument-dependent lookup; a failure then prints the short
  // name instead of the million-byte input.
  friend void PrintTo(const Sha256Case& c, std::ostream* os) { *os << c.name; }
};

class Sha256Vectors : public ::testing::TestWithParam<Sha256Case> {};

TEST_P(Sha256Vectors, MatchTheKnownDigest) {
  const auto& c = GetParam();
  EXPECT_EQ(Sha256Hex(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()), c.digest);
}

// The lengths probe the padding: 56 bytes plus the 0x80 marker and 8-byte length make 65, one over
// a 64-byte block.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Vectors,
    ::testing::Values(
        Sha256Case{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Sha256Case{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Sha256Case{"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Sha256Case{"a million a", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    test::CaseName<Sha256Case>);

}  // namespace
}  // namespace orva
