// A USB MIDI device made of the kernel's gadget framework (configfs and the f_midi function): the
// host's own USB stack sees it plugged into a USB device controller (a UDC: dummy_hcd's, or a real
// port in device mode), and snd-usb-audio makes its ports, named after the product string. The
// gadget's side is a raw MIDI device of its own sound card.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orva::sim {

struct UsbGadgetSettings {
  std::string product;  // the USB product string: the name the host gives the ports
  std::string udc;      // the controller to plug into; empty: the first free one
  std::string configfs = "/sys/kernel/config";
  std::string udcClass = "/sys/class/udc";
  std::string asound = "/proc/asound";
  std::string devices = "/dev/snd";
};

class CUsbGadget {
 public:
  // Makes the gadget (not yet plugged in), named after this process; nullptr, with the reason,
  // when the kernel offers no gadgets or no f_midi. Gadgets that simulators which are gone left
  // plugged in (killed outright) are unplugged and taken apart first.
  static std::unique_ptr<CUsbGadget> Create(const UsbGadgetSettings& settings, std::string* error);
  // Unplugs it and takes it apart.
  ~CUsbGadget();
  CUsbGadget(const CUsbGadget&) = delete;
  CUsbGadget& operator=(const CUsbGadget&) = delete;

  // Plugs it in: the controller it had, else the first that takes it. False, with the reason,
  // when none does.
  bool Plug(std::string* error);
  // Unplugs it: the host sees the device go, as at a pulled cable.
  void Unplug();
  // The raw MIDI device of the gadget's side, once plugged in: /dev/snd/midiC<card>D0.
  std::string RawMidiDevice(std::string* error) const;
  // The controller it is plugged into, or was last.
  const std::string& Udc() const { return udc_; }
  const std::string& CardId() const { return cardId_; }

 private:
  CUsbGadget(UsbGadgetSettings settings, const std::string& name);
  bool Build(std::string* error);
  void TakeApart();
  std::vector<std::string> Controllers() const;

  const UsbGadgetSettings settings_;
  const std::string root_;    // the gadget's folder in configfs
  const std::string cardId_;  // the id of the gadget side's sound card
  std::string udc_;
  bool plugged_ = false;
  std::vector<std::string> made_;  // what Build made, in order: taken apart backwards
};

}  // namespace orva::sim
