// orva-t9-sim: a virtual ORVA T9 on the host's MIDI system, with fault injection.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "protocol/json_document.h"
#include "sim/device_report.h"
#include "sim/program/sim_options.h"
#include "sim/program/sim_ports.h"
#include "sim/program/stop_signals.h"
#include "sim/sim_runner.h"

namespace {

using namespace orva;
using namespace orva::sim;

// Leaves the flash untouched unless the file has exactly kFlashBytes bytes, which also keeps the
// copy within bounds. A file that cannot be opened reads as 0 bytes and is refused the same way.
bool LoadFlash(const std::string& path, CDeviceModel& model) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != kFlashBytes) {
    std::cerr << "orva-t9-sim: " << path << " is " << bytes.size() << " bytes; the flash is " << kFlashBytes
              << "\n";
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), model.MutableFlash().begin());
  return true;
}

// The signals must already be blocked, as sigwait requires. Whichever arrives ends the wait; its
// number is not used.
void WaitForStop(const sigset_t& signals) {
  int signal = 0;
  sigwait(&signals, &signal);
}

void WriteReport(const SimOptions& options, const CDeviceModel& model, const MidiLinkCounters& midi) {
  const std::string text = JsonDocumentText(DeviceReport(options.name, model, midi));
  if (options.report.empty()) {
    std::cout << text;
  } else {
    std::ofstream(options.report) << text;
  }
  if (!options.flashOut.empty()) {
    const auto& flash = model.Flash();
    std::ofstream out(options.flashOut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  // Tests whether there is a code, not its value: --help yields 0 and still ends the program here.
  if (const auto code = ParseSimOptions(argc, argv, options)) return *code;
  CDeviceModel model(options.device, options.faults);
  if (!options.flashIn.empty() && !LoadFlash(options.flashIn, model)) return 2;

  // Comes before the ports and the runner, because new threads inherit the signal mask; a thread
  // with these signals unblocked could take one and end the process without a report.
  const sigset_t signals = BlockStopSignals();
  std::unique_ptr<CUsbGadget> gadget;
  if (options.usbGadget) {
    std::string error;
    gadget = CUsbGadget::Create({options.name, options.udc}, &error);
    if (!gadget) {
      std::cerr << "orva-t9-sim: cannot make the USB gadget: " << error << "\n";
      return 1;
    }
  }
  // Declared after the gadget it points to, and before the runner that sends through it, so
  // destruction runs in the safe reverse order.
  CSimPorts ports(options.name, gadget.get());
  CSimRunner runner(model, ports.Transport());
  std::string error;
  if (!ports.Open(runner, &error)) {
    runner.Stop();
    std::cerr << (gadget ? "orva-t9-sim: cannot plug the USB gadget in: "
                         : "orva-t9-sim: cannot open virtual MIDI ports: ")
              << error << "\n";
    return 1;
  }
  std::cerr << "orva-t9-sim: device \"" << options.name << "\" is on " << ports.SystemName()
            << "; stop it with Ctrl-C\n";
  WaitForStop(signals);
  runner.Stop();

  // The runner is stopped, so nothing changes the model while the ports close.
  const auto midi = ports.Close(std::chrono::seconds(5));
  if (!midi)
    std::cerr << "orva-t9-sim: the MIDI system did not let the ports close within 5 s; reporting anyway\n";
  // After a timeout the counters are not known, so the report carries default ones; the model's
  // part is still complete.
  WriteReport(options, model, midi.value_or(MidiLinkCounters{}));
  if (!midi) {
    // _Exit runs no destructors and flushes no streams, so standard output is flushed by hand. The
    // files were closed when WriteReport returned.
    std::cout.flush();
    std::_Exit(0);  // the closing thread still holds the ports
  }
  return 0;
}
