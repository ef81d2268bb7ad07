// Writes a deterministic placeholder firmware image: pseudo-random payload of the given size,
// the version tag in the last 4 bytes and, optionally, a compatibility byte at size - 12.
//   make_image <out> <size> <tag> <seed> [compatibility]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5 || std::strlen(argv[3]) != 4) {
    std::fprintf(stderr, "usage: %s <out> <size> <4-char tag> <seed> [compatibility]\n", argv[0]);
    return 2;
  }
  const auto size = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 0));
  std::uint64_t state = std::strtoull(argv[4], nullptr, 0);
  std::vector<std::uint8_t> image(size);
  for (auto& b : image) {
    // splitmix64
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    b = static_cast<std::uint8_t>((z ^ (z >> 31)) >> 24);
  }
  std::memcpy(image.data() + size - 4, argv[3], 4);
  if (argc > 5) image[size - 12] = static_cast<std::uint8_t>(std::strtoul(argv[5], nullptr, 0));
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(image.data(), 1, size, f) != size || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
