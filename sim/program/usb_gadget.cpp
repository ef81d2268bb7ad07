#include "sim/program/usb_gadget.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace orva::sim {
namespace {

// pid.codes' vendor id, and its product id for tests.
constexpr const char* kVendorId = "0x1209";
constexpr const char* kProductId = "0x0001";

bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream out(path);
  out << text << "\n";
  out.flush();
  if (out) return true;
  *error = "cannot write \"" + text + "\" to " + path + ": " + std::strerror(errno);
  return false;
}

std::string ReadLink(const std::string& path) {
  char target[256];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool IsFolder(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

constexpr const char* kGadgetPrefix = "orva-t9-sim-";

// A gadget that a simulator killed outright left behind, still plugged in: unplugged and taken
// apart, in the order of its making backwards. Only gadgets whose process is gone.
void RemoveLeftOvers(const std::string& gadgets) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(gadgets.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, kGadgetPrefix, std::strlen(kGadgetPrefix)) == 0)
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  for (const auto& name : names) {
    const long pid = std::strtol(name.c_str() + std::strlen(kGadgetPrefix), nullptr, 10);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::string root = gadgets;
    root += "/" + name;
    std::string ignored;
    WriteFile(root + "/UDC", "", &ignored);
    unlink((root + "/configs/c.1/midi.usb0").c_str());
    for (const char* folder : {"/configs/c.1", "/functions/midi.usb0", "/strings/0x409", ""})
      rmdir((root + folder).c_str());
  }
}

}  // namespace

CUsbGadget::CUsbGadget(UsbGadgetSettings settings, const std::string& name)
    : settings_(std::move(settings)),
      root_(settings_.configfs + "/usb_gadget/" + name),
      cardId_("T9sim" + std::to_string(getpid() % 10000000)),  // a sound card's id has 15 characters at most
      udc_(settings_.udc) {}

std::unique_ptr<CUsbGadget> CUsbGadget::Create(const UsbGadgetSettings& settings, std::string* error) {
  if (!IsFolder(settings.configfs + "/usb_gadget")) {
    *error = "USB gadgets are not available: " + settings.configfs +
             "/usb_gadget is missing (mount configfs there, and load libcomposite: modprobe libcomposite)";
    return nullptr;
  }
  RemoveLeftOvers(settings.configfs + "/usb_gadget");
  std::unique_ptr<CUsbGadget> gadget(new CUsbGadget(settings, kGadgetPrefix + std::to_string(getpid())));
  if (gadget->Controllers().empty()) {
    *error = "no USB device controller in " + settings.udcClass +
             " to plug the gadget into (for a virtual one: modprobe dummy_hcd)";
    return nullptr;
  }
  if (!gadget->Build(error)) return nullptr;  // the destructor takes apart what was made
  return gadget;
}

bool CUsbGadget::Build(std::string* error) {
  const std::string strings = root_ + "/strings/0x409";
  const std::string function = root_ + "/functions/midi.usb0";
  const std::string config = root_ + "/configs/c.1";
  auto make = [&](const std::string& folder) {
    if (mkdir(folder.c_str(), 0755) == 0) {
      made_.push_back(folder);
      // configfs makes a gadget's strings, functions and configs folders with the gadget itself;
      // elsewhere (a test's stand-in) they are made here.
      if (folder == root_) {
        for (const char* own : {"/strings", "/functions", "/configs"}) mkdir((root_ + own).c_str(), 0755);
      }
      return true;
    }
    *error = "cannot make " + folder + ": " + std::strerror(errno);
    if (folder == function) *error += " (the kernel lacks the USB MIDI function: modprobe usb_f_midi)";
    return false;
  };
  if (!make(root_) || !WriteFile(root_ + "/idVendor", kVendorId, error) ||
      !WriteFile(root_ + "/idProduct", kProductId, error) || !make(strings) ||
      !WriteFile(strings + "/manufacturer", "ORVA", error) ||
      !WriteFile(strings + "/product", settings_.product, error) ||
      !WriteFile(strings + "/serialnumber", std::to_string(getpid()), error) || !make(function) ||
      !WriteFile(function + "/id", cardId_, error) || !make(config)) {
    return false;
  }
  const std::string link = config + "/midi.usb0";
  if (symlink(function.c_str(), link.c_str()) != 0) {
    *error = "cannot link " + function + " into " + config + ": " + std::strerror(errno);
    return false;
  }
  made_.push_back(link);
  return true;
}

CUsbGadget::~CUsbGadget() {
  Unplug();
  TakeApart();
}

void CUsbGadget::TakeApart() {
  // configfs takes a gadget apart in the reverse order of its making: the link, then the folders.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (unlink(it->c_str()) != 0) rmdir(it->c_str());
  }
  made_.clear();
}

std::vector<std::string> CUsbGadget::Controllers() const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(settings_.udcClass.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool CUsbGadget::Plug(std::string* error) {
  if (plugged_) return true;
  std::vector<std::string> candidates = Controllers();
  // The controller it had first: a replug is a plug into the same port, where it can be.
  if (!udc_.empty()) {
    candidates.erase(std::remove(candidates.begin(), candidates.end(), udc_), candidates.end());
    candidates.insert(candidates.begin(), udc_);
  }
  std::string reasons;
  for (const auto& udc : candidates) {
    std::string why;
    // A controller that another gadget holds refuses the write (EBUSY).
    if (WriteFile(root_ + "/UDC", udc, &why)) {
      udc_ = udc;
      plugged_ = true;
      return true;
    }
    reasons += "\n  " + why;
  }
  *error = candidates.empty() ? "no USB device controller in " + settings_.udcClass
                              : "no USB device controller took the gadget:" + reasons;
  return false;
}

void CUsbGadget::Unplug() {
  if (!plugged_) return;
  std::string ignored;
  WriteFile(root_ + "/UDC", "", &ignored);
  plugged_ = false;
}

std::string CUsbGadget::RawMidiDevice(std::string* error) const {
  // /proc/asound/<id> links to the card's folder, "cardN".
  const std::string card = ReadLink(settings_.asound + "/" + cardId_);
  if (card.rfind("card", 0) != 0) {
    *error = "the gadget's sound card " + cardId_ + " is not in " + settings_.asound;
    return {};
  }
  return settings_.devices + "/midiC" + card.substr(4) + "D0";
}

}  // namespace orva::sim
