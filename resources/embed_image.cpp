// Writes a file as the initialiser of a C++ array of 64-bit words, as the build embeds the firmware
// images (resources/embedded_images.cpp.in): each word holds 8 bytes of
// the file in little-endian order, the last one padded with zeros. Words rather than bytes: the
// compiler takes an eighth of the elements, about a third of the time.
//   embed_image <in> <out>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <in> <out>\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  const bool readError = std::ferror(in) != 0;
  std::fclose(in);
  if (readError) {
    std::perror(argv[1]);
    return 1;
  }
  bytes.resize((bytes.size() + 7) / 8 * 8, 0);
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) word |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
    std::fprintf(out, "0x%016" PRIx64 "u,%c", word, (i / 8) % 4 == 3 ? '\n' : ' ');
  }
  if (std::fputc('\n', out) == EOF || std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
