// The pure half of the port listing: filtering, labels, kinds, the likely flag and the order.
#include "adapter/adapter_ports.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace tressidor::adapter {

namespace {

// Full Unicode lower-casing; the platform half hands over valid UTF-8 only.
std::string lower(std::string_view text) {
  std::unique_ptr<gchar, decltype(&g_free)> low(
      g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
  return low ? std::string(low.get()) : std::string(text);
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::vector<AdapterPort> classify_ports(const std::vector<PlatformPort>& entries) {
  std::vector<AdapterPort> out;
  for (const PlatformPort& e : entries) {
    const std::string lp = lower(e.path);
    // Dial-in twins of callout devices, and the system's own consoles and modem ports.
    if (lp.starts_with("/dev/tty.") || contains_any(lp, SKIPPED_PORT_WORDS)) continue;

    AdapterPort p;
    p.name = e.path;
    switch (e.type) {
      case PortType::Usb: {
        std::string label;
        if (present(e.manufacturer)) label = *e.manufacturer;
        if (present(e.product)) label += (label.empty() ? "" : " ") + *e.product;
        p.label = label.empty() ? "USB adapter" : label;
        p.kind = "usb";
        p.likely = std::find(LIKELY_USB_VENDORS.begin(), LIKELY_USB_VENDORS.end(), e.vendor_id) !=
                   LIKELY_USB_VENDORS.end();
        break;
      }
      case PortType::Bluetooth:
        p.label = "Bluetooth";
        p.kind = "bluetooth";
        break;
      case PortType::Other:
        p.label = "Serial port";
        p.kind = lp.find("usb") != std::string::npos ? "serial" : "bluetooth";
        break;
    }
    if (contains_any(lp + " " + lower(p.label), LIKELY_PORT_WORDS)) p.likely = true;
    // A Bluetooth port known only by its path is best named by the path's last part.
    if (p.kind == "bluetooth" && p.label == "Serial port") {
      const auto slash = e.path.rfind('/');
      p.label = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    }
    out.push_back(std::move(p));
  }
  std::stable_partition(out.begin(), out.end(), [](const AdapterPort& p) { return p.likely; });
  return out;
}

nlohmann::ordered_json ports_json(const std::vector<AdapterPort>& ports) {
  auto arr = nlohmann::ordered_json::array();
  for (const AdapterPort& p : ports)
    arr.push_back({{"name", p.name}, {"label", p.label}, {"kind", p.kind}, {"likely", p.likely}});
  return arr;
}

nlohmann::ordered_json list_adapter_ports() {
  const auto entries = enumerate_platform_ports();
  if (!entries) return nlohmann::ordered_json::array();
  return ports_json(classify_ports(*entries));
}

Answer adapter_ports(const json&) { return Answer::of(list_adapter_ports()); }

}  // namespace tressidor::adapter
