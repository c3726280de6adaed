#include "adapter/adapter_ports.h"

#include "dispatch_call.h"
#include "run_self.h"
#include "main/app_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tressidor::adapter;
using nlohmann::ordered_json;

namespace {

PlatformPort usb(std::string path, std::uint16_t vid, std::optional<std::string> maker,
                 std::optional<std::string> product) {
  return {std::move(path), PortType::Usb, vid, 0x6001, std::string("SN1"), std::move(maker), std::move(product)};
}
PlatformPort typed(std::string path, PortType type) {
  PlatformPort p;
  p.path = std::move(path);
  p.type = type;
  return p;
}
PlatformPort bt(std::string path) { return typed(std::move(path), PortType::Bluetooth); }
PlatformPort other(std::string path) { return typed(std::move(path), PortType::Other); }

ordered_json port(std::string name, std::string label, std::string kind, bool likely) {
  return {{"name", name}, {"label", label}, {"kind", kind}, {"likely", likely}};
}

}  // namespace

TEST(AdapterPorts, RulesOverPlatformEntries) {
  struct Case {
    const char* what;
    std::vector<PlatformPort> in;
    ordered_json out;
  };
  const std::vector<Case> cases = {
      {"no ports", {}, ordered_json::array()},
      {"the dial-in twin is left out",
       {usb("/dev/cu.usbserial-1420", 0x0403, "FTDI", "FT232R USB UART"),
        usb("/dev/tty.usbserial-1420", 0x0403, "FTDI", "FT232R USB UART")},
       {port("/dev/cu.usbserial-1420", "FTDI FT232R USB UART", "usb", true)}},
      {"system consoles are left out, matched on the lower-cased path",
       {other("/dev/cu.debug-console"), other("/dev/cu.wlan-debug"), other("/dev/cu.Bluetooth-Incoming-Port"),
        other("/dev/cu.BluetoothModem")},
       ordered_json::array()},
      {"a likely vendor without texts",
       {usb("/dev/ttyUSB0", 0x1A86, std::nullopt, std::nullopt)},
       {port("/dev/ttyUSB0", "USB adapter", "usb", true)}},
      {"another vendor is likely through the word obd in its product",
       {usb("/dev/ttyACM0", 0x1234, "ScanTool.net", "OBDLink SX")},
       {port("/dev/ttyACM0", "ScanTool.net OBDLink SX", "usb", true)}},
      {"an empty manufacturer gives no leading blank; an unknown vendor is not likely",
       {usb("/dev/ttyUSB1", 0x2341, "", "USB Serial")},
       {port("/dev/ttyUSB1", "USB Serial", "usb", false)}},
      {"an other-type port without usb in its path is named by its path's last part",
       {other("/dev/cu.OBDII-SPPDev")},
       {port("/dev/cu.OBDII-SPPDev", "cu.OBDII-SPPDev", "bluetooth", true)}},
      {"an other-type port with usb in its path is a plain serial port",
       {other("/dev/cu.usbmodem14101")},
       {port("/dev/cu.usbmodem14101", "Serial port", "serial", false)}},
      {"an other-type path without a slash is taken whole", {other("vLinker-MC")},
       {port("vLinker-MC", "vLinker-MC", "bluetooth", true)}},
      {"a Bluetooth port keeps its label and is likely only through its path",
       {bt("/dev/rfcomm0"), bt("/dev/cu.Veepeak")},
       {port("/dev/cu.Veepeak", "Bluetooth", "bluetooth", true),
        port("/dev/rfcomm0", "Bluetooth", "bluetooth", false)}},
      {"likely words are found in any case, in the path or the label",
       {usb("/dev/ttyUSB2", 0x0001, "Vgate", std::nullopt), usb("/dev/ttyUSB3", 0x0001, std::nullopt, "ELM327 v1.5"),
        usb("/dev/ttyKONNWEI", 0x0001, std::nullopt, std::nullopt)},
       {port("/dev/ttyUSB2", "Vgate", "usb", true), port("/dev/ttyUSB3", "ELM327 v1.5", "usb", true),
        port("/dev/ttyKONNWEI", "USB adapter", "usb", true)}},
      {"likely ones first, each group in enumeration order",
       {usb("/dev/ttyUSB0", 0x2341, "Arduino", "Uno"), usb("/dev/ttyUSB1", 0x10C4, "Silicon Labs", "CP2102"),
        other("/dev/cu.OBD-Link"), other("/dev/cu.usbmodem1")},
       {port("/dev/ttyUSB1", "Silicon Labs CP2102", "usb", true), port("/dev/cu.OBD-Link", "cu.OBD-Link", "bluetooth", true),
        port("/dev/ttyUSB0", "Arduino Uno", "usb", false), port("/dev/cu.usbmodem1", "Serial port", "serial", false)}},
      {"full Unicode lower-casing: the Kelvin sign reads as k",
       {usb("/dev/ttyUSB9", 0x0001, "\u212AONNWEI", "KW902")},
       {port("/dev/ttyUSB9", "\u212AONNWEI KW902", "usb", true)}},
  };
  for (const Case& c : cases) EXPECT_EQ(ports_json(classify_ports(c.in)), c.out) << c.what;
}

// Whatever this machine has attached, the real enumeration works and answers well-formed entries.
TEST(AdapterPorts, RealEnumerationOnThisMachine) {
  ASSERT_TRUE(enumerate_platform_ports().has_value());
  const auto answer = adapter_ports(tressidor::json::object());
  ASSERT_TRUE(answer.ok);
  ASSERT_TRUE(answer.value.is_array());
  for (const auto& p : answer.value) {
    EXPECT_TRUE(p.at("name").is_string());
    EXPECT_TRUE(p.at("label").is_string());
    EXPECT_TRUE(p.at("kind") == "usb" || p.at("kind") == "bluetooth") << p.dump();
    EXPECT_TRUE(p.at("likely").is_boolean());
  }
}

namespace {

// A USB serial adapter (with a second port that has no device node), a USB modem known only from
// udev's database, an RFCOMM port below a USB Bluetooth dongle, a built-in 8250 port and a
// virtual console, as udev and sysfs show them.
constexpr const char* kFixture = R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0
N: ttyUSB0
E: DEVNAME=/dev/ttyUSB0
E: MAJOR=188
E: MINOR=0
E: SUBSYSTEM=tty

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0
E: DRIVER=ftdi_sio
E: SUBSYSTEM=usb-serial

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0
E: DEVTYPE=usb_interface
E: DRIVER=ftdi_sio
E: SUBSYSTEM=usb
A: bInterfaceClass=ff

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2
N: bus/usb/001/004
E: DEVNAME=/dev/bus/usb/001/004
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: idVendor=0403
A: idProduct=6001
A: manufacturer=FTDI
A: product=FT232R USB UART
A: serial=A50285BI

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.1/ttyUSB1/tty/ttyUSB1
E: MAJOR=188
E: MINOR=1
E: SUBSYSTEM=tty

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.1/ttyUSB1
E: SUBSYSTEM=usb-serial

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.1
E: DEVTYPE=usb_interface
E: SUBSYSTEM=usb

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/tty/ttyACM0
N: ttyACM0
E: DEVNAME=/dev/ttyACM0
E: MAJOR=166
E: MINOR=0
E: SUBSYSTEM=tty
E: ID_VENDOR_ID=1234
E: ID_MODEL_ID=5740
E: ID_VENDOR_ENC=ScanTool\x2enet
E: ID_MODEL_ENC=OBDLink\x20SX
E: ID_SERIAL_SHORT=1234ABCD

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0
E: DEVTYPE=usb_interface
E: DRIVER=cdc_acm
E: SUBSYSTEM=usb

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb

P: /devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0/hci0:256/tty/rfcomm0
N: rfcomm0
E: DEVNAME=/dev/rfcomm0
E: MAJOR=216
E: MINOR=0
E: SUBSYSTEM=tty

P: /devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0/hci0:256
E: DEVTYPE=link
E: SUBSYSTEM=bluetooth

P: /devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0
E: DEVTYPE=host
E: SUBSYSTEM=bluetooth

P: /devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0
E: DEVTYPE=usb_interface
E: DRIVER=btusb
E: SUBSYSTEM=usb

P: /devices/pci0000:00/0000:00:14.0/usb1/1-5
N: bus/usb/001/005
E: DEVNAME=/dev/bus/usb/001/005
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: idVendor=8087
A: idProduct=0a2b

P: /devices/platform/serial8250/tty/ttyS0
N: ttyS0
E: DEVNAME=/dev/ttyS0
E: MAJOR=4
E: MINOR=64
E: SUBSYSTEM=tty
A: type=4

P: /devices/platform/serial8250
E: DRIVER=serial8250
E: SUBSYSTEM=platform

P: /devices/virtual/tty/tty0
N: tty0
E: DEVNAME=/dev/tty0
E: MAJOR=4
E: MINOR=0
E: SUBSYSTEM=tty
)";

// What the listing makes of the fixture: the port without a node costs only itself; the RFCOMM
// port is Bluetooth, not a port of its USB radio; ttyS0 and tty0 are no adapter ports.
const ordered_json kFixturePorts = {port("/dev/ttyUSB0", "FTDI FT232R USB UART", "usb", true),
                                    port("/dev/ttyACM0", "ScanTool.net OBDLink SX", "usb", true),
                                    port("/dev/rfcomm0", "Bluetooth", "bluetooth", false)};

}  // namespace

// Runs only inside the umockdev test bed that the test below builds.
TEST(AdapterPortsInTestBed, ListsTheFixture) {
  if (!std::getenv("UMOCKDEV_DIR")) GTEST_SKIP() << "runs inside umockdev-run only";
  const auto entries = enumerate_platform_ports();
  ASSERT_TRUE(entries.has_value());
  const PlatformPort* usb_port = nullptr;
  for (const auto& e : *entries)
    if (e.path == "/dev/ttyUSB0") usb_port = &e;
  ASSERT_NE(usb_port, nullptr);
  EXPECT_EQ(usb_port->vendor_id, 0x0403);
  EXPECT_EQ(usb_port->product_id, 0x6001);
  EXPECT_EQ(usb_port->serial_number, "A50285BI");
  const auto acm = std::find_if(entries->begin(), entries->end(), [](auto& e) { return e.path == "/dev/ttyACM0"; });
  ASSERT_NE(acm, entries->end());
  EXPECT_EQ(acm->vendor_id, 0x1234);
  EXPECT_EQ(acm->product_id, 0x5740);
  EXPECT_EQ(acm->serial_number, "1234ABCD");
  EXPECT_EQ(list_adapter_ports(), kFixturePorts);
}

// The command through the dispatcher, as the page calls it, answers the fixture's ports.
TEST(AdapterPortsInTestBed, ThroughTheDispatcher) {
  if (!std::getenv("UMOCKDEV_DIR")) GTEST_SKIP() << "runs inside umockdev-run only";
  tressidor::AppState state{tressidor::build_app_context()};
  for (const auto& args : {tressidor::json::object(), tressidor::json{{"ignored", 1}}})
    EXPECT_EQ(tressidor::test::call_from_app(state, "adapter_ports", args), tressidor::json({{"value", kFixturePorts}}));
}

TEST(AdapterPorts, UdevHalfInUmockdevTestBed) {
  if (std::getenv("UMOCKDEV_DIR")) GTEST_SKIP();
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/ports-umockdev-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  { std::ofstream(dir / "ports.umockdev") << kFixture; }
  const auto inner = tressidor::test::run_self("umockdev-run -d '" + (dir / "ports.umockdev").string() + "' --",
                                              "AdapterPortsInTestBed.*", 2);
  fs::remove_all(dir);
  EXPECT_TRUE(inner.passed) << inner.output;
}
