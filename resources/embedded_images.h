// The two firmware images linked into the program (resources/embedded_images.cpp.in).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orva {

struct EmbeddedBlob {
  const std::uint8_t* data;
  std::size_t size;
};

EmbeddedBlob EmbeddedBootImage();
EmbeddedBlob EmbeddedMainImage();

}  // namespace orva
