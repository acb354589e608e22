// A USB serial port as sysfs shows it, built in a directory of the test's
// own, for the look at the adapter's latency timer.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace rk512::test {

struct FakePort {
  std::string name = "ttyUSB0";
  std::string timer = "16\n";  // latency_timer's content; none when empty
  int timer_up = 0;            // levels above the port's directory where it lies
  std::string driver = "ftdi_sio";
  bool class_entry = true;  // /class/tty/NAME
};

// Under root: the port's directory devices/pci0000:00/usb1/1-1/1-1:1.0/NAME
// (its latency_timer and driver link), its tty entry NAME/tty/NAME with a
// device link back, and /dev/char/MAJ:MIN of rdev leading to that entry.
// Returns the path of the latency_timer file.
inline std::string fake_usb_serial_port(const std::string& root, dev_t rdev,
                                        const FakePort& port = {}) {
  namespace fs = std::filesystem;
  const fs::path usb = fs::path(root) / "devices/pci0000:00/usb1/1-1/1-1:1.0";
  const fs::path dir = usb / port.name;
  const fs::path entry = dir / "tty" / port.name;
  fs::create_directories(entry);
  fs::create_directory_symlink("../../../" + port.name, entry / "device");
  if (!port.driver.empty()) {
    const fs::path driver = fs::path(root) / "bus/usb-serial/drivers" / port.driver;
    fs::create_directories(driver);
    fs::create_directory_symlink(driver, dir / "driver");
  }
  fs::create_directories(fs::path(root) / "dev/char");
  fs::create_directory_symlink(
      entry, fs::path(root) / "dev/char" /
                 (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev))));
  if (port.class_entry) {
    fs::create_directories(fs::path(root) / "class/tty");
    fs::create_directory_symlink(entry, fs::path(root) / "class/tty" / port.name);
  }
  fs::path at = dir;
  for (int i = 0; i < port.timer_up; ++i) at = at.parent_path();
  const fs::path file = at / "latency_timer";
  if (!port.timer.empty()) std::ofstream(file) << port.timer;
  return file.string();
}

}  // namespace rk512::test
