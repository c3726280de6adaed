#pragma once
// The adapter_ports command: which serial ports may lead to an OBD adapter, with a display
// label, a kind and a likely flag, the likely ones first. The rules work on plain entries,
// so they are tested without any device; the platform half fills the entries from udev.
#include "main/answer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressidor::adapter {

enum class PortType { Usb, Bluetooth, Other };

// What the platform reports for one device path.
struct PlatformPort {
  std::string path;
  PortType type = PortType::Other;
  std::uint16_t vendor_id = 0;   // USB only; 0 when unknown
  std::uint16_t product_id = 0;  // USB only; 0 when unknown
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

// One entry of the answer.
struct AdapterPort {
  std::string name;   // the path as listed; the page opens it as the target
  std::string label;
  std::string kind;   // "usb", "bluetooth" or "serial"
  bool likely = false;
};

// A port whose lower-cased path holds one of these is left out.
inline constexpr std::array<std::string_view, 4> SKIPPED_PORT_WORDS = {
    "debug-console", "wlan-debug", "bluetooth-incoming", "bluetoothmodem"};

// A port whose lower-cased path or label holds one of these is likely.
inline constexpr std::array<std::string_view, 9> LIKELY_PORT_WORDS = {
    "obd", "elm", "vgate", "v-link", "vlink", "stn", "scan", "konnwei", "veepeak"};

// USB serial chips that OBD adapters are built on.
inline constexpr std::array<std::uint16_t, 5> LIKELY_USB_VENDORS = {
    0x0403, 0x0483, 0x067B, 0x10C4, 0x1A86};

// Filter, label and order the platform's entries (enumeration order kept among equals).
std::vector<AdapterPort> classify_ports(const std::vector<PlatformPort>& entries);

nlohmann::ordered_json ports_json(const std::vector<AdapterPort>& ports);

// The platform's serial ports: every tty with a USB parent and every Bluetooth RFCOMM port,
// read from udev without opening any device. An entry that cannot be read is left out;
// nullopt when the enumeration itself fails.
std::optional<std::vector<PlatformPort>> enumerate_platform_ports();

// The whole listing; a failed enumeration is an empty array, never an error.
nlohmann::ordered_json list_adapter_ports();

// The command body: no arguments, answers the array.
Answer adapter_ports(const json& args);

}  // namespace tressidor::adapter
