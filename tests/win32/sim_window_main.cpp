// orva-t9-updater-sim.exe: the native window over the in-process simulated device, for the tests
// under Wine (the window's pictures, a whole update driven through its controls). The shipped
// window talks only to WinMM.
//
//   orva-t9-updater-sim.exe [--restarts N] [--restart-ms MS] [--latency-ms MS] [--report FILE]
//
// --report writes, when the window has closed, whether the device's main flash equals the image.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/win32/window_main.h"
#include "midi/loopback/loopback.h"
#include "sim/inprocess_device.h"
#include "update/firmware_catalogue.h"

namespace {

using namespace orva;

int Run(int argc, char** argv) {
  sim::SimConfig config;
  const char* report = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--restarts") == 0) {
      config.restartsRequired = value;
    } else if (std::strcmp(argv[i], "--restart-ms") == 0) {
      config.restartDurationMs = value;
    } else if (std::strcmp(argv[i], "--latency-ms") == 0) {
      config.latencyMs = value;
    } else if (std::strcmp(argv[i], "--report") == 0) {
      report = argv[i + 1];
    } else {
      std::fprintf(stderr, "orva-t9-updater-sim: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  InitWindowControls();
  auto slot = ClaimSlotOrRefuse();
  if (!slot) return 1;
  auto system = std::make_shared<CLoopbackMidiSystem>();
  // A second pair of ports beside the device's, as a host with a MIDI through port has.
  system->AddPassivePorts("Midi Through Port-0", "Midi Through Port-0");
  sim::CInProcessDevice device(system, config, CClock(), "ORVA T9 MIDI 1");
  bool equal = false;
  {
    CWin32UpdaterDialog dialog(system, slot->Number());
    CloseOnConsoleEvents(&dialog);
    dialog.DoModal();
    const auto image = EmbeddedCatalogue().LoadFirmwareImage(kMainImageId);
    const auto flash = device.FlashCopy();
    equal = image && flash.size() >= kMainRegionAddress + image->size &&
            std::memcmp(image->data, flash.data() + kMainRegionAddress, image->size) == 0;
  }
  if (report != nullptr) {
    if (std::FILE* out = std::fopen(report, "w")) {
      std::fprintf(out, "main flash equals the image: %s\n", equal ? "yes" : "no");
      std::fclose(out);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
