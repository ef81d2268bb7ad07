// The gadget's making, plugging and taking apart, against a folder tree that stands in for
// configfs, the USB device controllers and the sound cards. The kernel's side of it (snd-usb-audio
// binding the gadget, its ports, a restart) is tested in the virtual machine (tests/vm/).
#include "sim/program/usb_gadget.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orva::sim {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

class FakeKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orva-gadget-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "config/usb_gadget");
    fs::create_directories(root_ / "udc/dummy_udc.1");
    fs::create_directories(root_ / "udc/dummy_udc.0");
    fs::create_directories(root_ / "asound");
    settings_ = {
        "ORVA T9 (2)", "", (root_ / "config").string(), (root_ / "udc").string(), (root_ / "asound").string(),
        "/dev/snd"};
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Gadget() const {
    return root_ / "config/usb_gadget" / ("orva-t9-sim-" + std::to_string(getpid()));
  }

  fs::path root_;
  UsbGadgetSettings settings_;
};

TEST_F(FakeKernel, MakesAMidiGadgetNamedAfterTheDeviceAndPlugsItIntoTheFirstController) {
  std::string error;
  auto gadget = CUsbGadget::Create(settings_, &error);
  ASSERT_TRUE(gadget) << error;
  const fs::path g = Gadget();
  EXPECT_EQ(Read(g / "strings/0x409/product"), "ORVA T9 (2)");
  EXPECT_EQ(Read(g / "idVendor"), "0x1209");
  EXPECT_EQ(Read(g / "functions/midi.usb0/id"), gadget->CardId());
  EXPECT_LE(gadget->CardId().size(), 15u);  // the longest id a sound card takes
  ASSERT_TRUE(fs::is_symlink(g / "configs/c.1/midi.usb0"));
  EXPECT_EQ(fs::read_symlink(g / "configs/c.1/midi.usb0"), g / "functions/midi.usb0");
  EXPECT_EQ(Read(g / "UDC"), "");  // made, not yet plugged in

  ASSERT_TRUE(gadget->Plug(&error)) << error;
  EXPECT_EQ(Read(g / "UDC"), "dummy_udc.0");
  EXPECT_EQ(gadget->Udc(), "dummy_udc.0");
  gadget->Unplug();
  EXPECT_EQ(Read(g / "UDC"), "");
  // The replug goes to the same controller.
  ASSERT_TRUE(gadget->Plug(&error)) << error;
  EXPECT_EQ(Read(g / "UDC"), "dummy_udc.0");

  gadget.reset();
  EXPECT_FALSE(fs::exists(g / "configs/c.1/midi.usb0"));
}

TEST_F(FakeKernel, PlugsIntoTheControllerAskedFor) {
  settings_.udc = "dummy_udc.1";
  std::string error;
  auto gadget = CUsbGadget::Create(settings_, &error);
  ASSERT_TRUE(gadget && gadget->Plug(&error)) << error;
  EXPECT_EQ(Read(Gadget() / "UDC"), "dummy_udc.1");
}

TEST_F(FakeKernel, FindsTheRawMidiDeviceOfItsSoundCard) {
  std::string error;
  auto gadget = CUsbGadget::Create(settings_, &error);
  ASSERT_TRUE(gadget) << error;
  EXPECT_EQ(gadget->RawMidiDevice(&error), "");
  EXPECT_NE(error.find(gadget->CardId()), std::string::npos) << error;
  fs::create_directory_symlink("card3", root_ / "asound" / gadget->CardId());
  EXPECT_EQ(gadget->RawMidiDevice(&error), "/dev/snd/midiC3D0");
}

// A simulator killed outright leaves its gadget plugged in, and the host would see its device for
// ever; the next simulator unplugs it. A gadget whose simulator still runs is left alone.
TEST_F(FakeKernel, UnplugsTheGadgetsOfSimulatorsThatAreGoneAndNoOthers) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const fs::path gadgets = root_ / "config/usb_gadget";
  for (const pid_t pid : {gone, getppid()}) {
    const fs::path g = gadgets / ("orva-t9-sim-" + std::to_string(pid));
    fs::create_directories(g / "configs/c.1");
    fs::create_directories(g / "functions/midi.usb0");
    fs::create_directory_symlink(g / "functions/midi.usb0", g / "configs/c.1/midi.usb0");
    std::ofstream(g / "UDC") << "dummy_udc.1\n";
  }
  std::string error;
  auto gadget = CUsbGadget::Create(settings_, &error);
  ASSERT_TRUE(gadget) << error;
  const fs::path left = gadgets / ("orva-t9-sim-" + std::to_string(gone));
  EXPECT_EQ(Read(left / "UDC"), "");
  EXPECT_FALSE(fs::exists(left / "configs/c.1"));
  const fs::path running = gadgets / ("orva-t9-sim-" + std::to_string(getppid()));
  EXPECT_EQ(Read(running / "UDC"), "dummy_udc.1");
  EXPECT_TRUE(fs::is_symlink(running / "configs/c.1/midi.usb0"));
}

TEST_F(FakeKernel, WithoutGadgetsSaysToLoadLibcomposite) {
  fs::remove_all(root_ / "config/usb_gadget");
  std::string error;
  EXPECT_FALSE(CUsbGadget::Create(settings_, &error));
  EXPECT_NE(error.find("modprobe libcomposite"), std::string::npos) << error;
}

TEST_F(FakeKernel, WithoutControllersSaysToLoadDummyHcdAndLeavesNothingBehind) {
  fs::remove_all(root_ / "udc/dummy_udc.0");
  fs::remove_all(root_ / "udc/dummy_udc.1");
  std::string error;
  EXPECT_FALSE(CUsbGadget::Create(settings_, &error));
  EXPECT_NE(error.find("modprobe dummy_hcd"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_empty(root_ / "config/usb_gadget"));
}

}  // namespace
}  // namespace orva::sim
