// The platform half of the port listing on Linux: serial ports from udev's device database
// and sysfs, read without opening any device.
//
// Linux has one device node per port where macOS has a callout (cu.*) and a dial-in (tty.*)
// twin, so each tty gives exactly one entry. Only ports that can lead to an OBD adapter are
// reported: a tty under a USB device (USB type), or an RFCOMM port (Bluetooth type). The
// built-in 8250 ports, consoles and pseudo-terminals are left out: udev lists every ttyS slot
// whether a UART is fitted or not.
#include "adapter/adapter_ports.h"

#include <glib.h>
#include <libudev.h>

#include <memory>
#include <string_view>

namespace tressidor::adapter {

namespace {

struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevFree>;

bool is_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// A text that is absent or not UTF-8 counts as none (an empty one is left to the labelling rules).
std::optional<std::string> text(const char* value) {
  if (!value || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

// udev's *_ENC properties escape unsafe bytes as \xNN.
std::optional<std::string> decode_enc(const char* value) {
  if (!value) return std::nullopt;
  std::string out;
  for (std::string_view s(value); !s.empty();) {
    if (s.size() >= 4 && s[0] == '\\' && s[1] == 'x' && g_ascii_isxdigit(s[2]) && g_ascii_isxdigit(s[3])) {
      out.push_back(static_cast<char>(g_ascii_xdigit_value(s[2]) * 16 + g_ascii_xdigit_value(s[3])));
      s.remove_prefix(4);
    } else {
      out.push_back(s[0]);
      s.remove_prefix(1);
    }
  }
  return text(out.c_str());
}

// A hex id as sysfs and udev write it ("1a86"), cut to 16 bits; unreadable gives 0.
std::uint16_t hex_id(const char* value) {
  if (!value || !*value) return 0;
  unsigned long v = 0;
  for (const char* c = value; *c; ++c) {
    if (!g_ascii_isxdigit(*c)) return 0;
    v = ((v << 4) | static_cast<unsigned long>(g_ascii_xdigit_value(*c))) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(v);
}

bool has_bluetooth_ancestor(udev_device* dev) {
  for (udev_device* d = udev_device_get_parent(dev); d; d = udev_device_get_parent(d)) {
    const char* sub = udev_device_get_subsystem(d);
    if (sub && std::string_view(sub) == "bluetooth") return true;
  }
  return false;
}

// One tty as a platform entry, or nullopt when it is no adapter port or cannot be read.
std::optional<PlatformPort> read_port(udev_device* dev) {
  const char* node = udev_device_get_devnode(dev);
  const char* sysname = udev_device_get_sysname(dev);
  if (!node || !sysname || !is_utf8(node)) return std::nullopt;

  PlatformPort p;
  p.path = node;
  // Bluetooth before USB: an RFCOMM port sits below its radio, which may itself be a USB dongle.
  if (std::string_view(sysname).starts_with("rfcomm") || has_bluetooth_ancestor(dev)) {
    p.type = PortType::Bluetooth;
    return p;
  }
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
  if (!usb) return std::nullopt;
  p.type = PortType::Usb;
  // The kernel's own descriptor strings first; udev's database where sysfs has none.
  const char* vid = udev_device_get_sysattr_value(usb, "idVendor");
  const char* pid = udev_device_get_sysattr_value(usb, "idProduct");
  p.vendor_id = hex_id(vid ? vid : udev_device_get_property_value(dev, "ID_VENDOR_ID"));
  p.product_id = hex_id(pid ? pid : udev_device_get_property_value(dev, "ID_MODEL_ID"));
  p.manufacturer = text(udev_device_get_sysattr_value(usb, "manufacturer"));
  if (!p.manufacturer) p.manufacturer = decode_enc(udev_device_get_property_value(dev, "ID_VENDOR_ENC"));
  p.product = text(udev_device_get_sysattr_value(usb, "product"));
  if (!p.product) p.product = decode_enc(udev_device_get_property_value(dev, "ID_MODEL_ENC"));
  p.serial_number = text(udev_device_get_sysattr_value(usb, "serial"));
  if (!p.serial_number) p.serial_number = text(udev_device_get_property_value(dev, "ID_SERIAL_SHORT"));
  return p;
}

}  // namespace

std::optional<std::vector<PlatformPort>> enumerate_platform_ports() {
  UdevPtr<udev> u(udev_new());
  if (!u) return std::nullopt;
  UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(en.get()) < 0)
    return std::nullopt;

  std::vector<PlatformPort> out;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    const char* syspath = udev_list_entry_get_name(entry);
    if (!syspath) continue;
    // A device that went away or cannot be read costs its own entry only.
    UdevPtr<udev_device> dev(udev_device_new_from_syspath(u.get(), syspath));
    if (!dev) continue;
    if (auto p = read_port(dev.get())) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace tressidor::adapter
