// orva-t9-sim's command line, parsed once into the device it plays, the faults it injects and the
// files it reads and writes.
#pragma once

#include <optional>
#include <string>

#include "sim/device_faults.h"
#include "sim/device_model.h"

namespace orva::sim {

struct SimOptions {
  int instance = 1;
  std::string name;  // the ports' client name: the instance's unless given
  DeviceSettings device;
  DeviceFaults faults;
  std::string flashIn;     // the flash's contents at the start
  std::string flashOut;    // where the flash goes on exit
  std::string report;      // where the report goes; standard output when empty
  bool usbGadget = false;  // a USB gadget instead of virtual ports
  std::string udc;         // the gadget's USB device controller; empty: the first free one
};

// Fills options from the command line. Returns the exit code when the program ends here: after
// --help or --version, or on a usage error (which it has printed).
std::optional<int> ParseSimOptions(int argc, char** argv, SimOptions& options);

}  // namespace orva::sim
