// Test helper: claims an instance slot (the lowest free one, or the one given), prints its number
// or the refusal, and holds it until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/core/instance_slot.h"

int main(int argc, char** argv) {
  std::string error;
  auto slot = argc > 1 ? orva::CInstanceSlot::Claim(std::atoi(argv[1]), &error)
                       : orva::CInstanceSlot::ClaimLowest(&error);
  if (!slot) {
    std::printf("refused: %s\n", error.c_str());
    std::fflush(stdout);
    return 3;
  }
  std::printf("slot %d\n", slot->Number());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
