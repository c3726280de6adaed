#include "elm327.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

namespace tressidor::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Mode 01 PID -> data bytes of the engine ECU. Pages 00, 20 and 40 announce exactly these PIDs.
const std::map<std::uint8_t, Bytes> MODE01 = {
    {0x00, {0x98, 0x1A, 0x80, 0x01}},  // 01 04 05 0C 0D 0F 11, next page
    {0x01, {0x00, 0x07, 0xE5, 0x00}},  // no codes, monitors
    {0x04, {0x4C}},                    // load 29.8 %
    {0x05, {0x5A}},                    // coolant 50 °C
    {0x0C, {0x0F, 0xA0}},              // 1000 rpm
    {0x0D, {0x00}},                    // 0 km/h
    {0x0F, {0x3C}},                    // intake air 20 °C
    {0x11, {0x26}},                    // throttle 14.9 %
    {0x20, {0x00, 0x00, 0x00, 0x01}},  // next page
    {0x40, {0x40, 0x00, 0x00, 0x00}},  // 42
    {0x42, {0x31, 0x2A}},              // 12.586 V
};

std::string hex_line(const std::string& ecu, const Bytes& frame) {
  std::string line = ecu;
  char b[4];
  for (std::uint8_t v : frame) {
    std::snprintf(b, sizeof b, "%02X", v);
    if (!line.empty()) line += ' ';
    line += b;
  }
  return line;
}

// ISO 15765-2 frames of one message, each 8 bytes with AA filler.
std::vector<Bytes> frames(const Bytes& msg) {
  std::vector<Bytes> out;
  auto pad = [](Bytes f) {
    f.resize(8, 0xAA);
    return f;
  };
  if (msg.size() <= 7) {
    Bytes f{static_cast<std::uint8_t>(msg.size())};
    f.insert(f.end(), msg.begin(), msg.end());
    out.push_back(pad(f));
    return out;
  }
  Bytes first{static_cast<std::uint8_t>(0x10 + (msg.size() >> 8)), static_cast<std::uint8_t>(msg.size() & 0xFF)};
  first.insert(first.end(), msg.begin(), msg.begin() + 6);
  out.push_back(first);
  std::uint8_t n = 1;
  for (std::size_t at = 6; at < msg.size(); at += 7, ++n) {
    Bytes f{static_cast<std::uint8_t>(0x20 + (n & 0x0F))};
    f.insert(f.end(), msg.begin() + static_cast<long>(at), msg.begin() + static_cast<long>(std::min(at + 7, msg.size())));
    out.push_back(pad(f));
  }
  return out;
}

bool parse_hex(const std::string& s, Bytes& out) {
  if (s.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i])) || !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
      return false;
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return true;
}

}  // namespace

std::string Elm327::at(const std::string& c) {
  if (c == "Z") {
    echo_ = true;
    headers_ = false;
    return std::string("\r") + kIdent;
  }
  if (c == "I") return kIdent;
  if (c == "@1") return "OBDII to RS232 Interpreter";
  if (c == "E0" || c == "E1") echo_ = c == "E1";
  if (c == "H0" || c == "H1") headers_ = c == "H1";
  if (c == "RV") return "12.6V";
  if (c == "DPN") return "A6";
  if (c == "DP") return "AUTO, ISO 15765-4 (CAN 11/500)";
  return "OK";
}

std::string Elm327::reply(const std::string& command_line, bool repeat) {
  const std::string cmd = plain_command(command_line);
  if (cmd.empty()) return ">";

  std::vector<std::string> lines;
  Bytes req;
  if (cmd.rfind("AT", 0) == 0) {
    lines.push_back(at(cmd.substr(2)));
  } else if (!parse_hex(cmd, req) || req.empty()) {
    lines.push_back("?");
  } else {
    Bytes msg{static_cast<std::uint8_t>(req[0] + 0x40)};
    if (req[0] == 0x01) {
      for (std::size_t i = 1; i < req.size(); ++i)
        if (auto it = MODE01.find(req[i]); it != MODE01.end()) {
          msg.push_back(req[i]);
          msg.insert(msg.end(), it->second.begin(), it->second.end());
        }
    } else if (req[0] == 0x03 || req[0] == 0x07 || req[0] == 0x0A) {
      msg.push_back(0x00);  // no fault codes
    }
    if (msg.size() <= 1 && req[0] != 0x04) {
      lines.push_back("NO DATA");
    } else {
      for (const auto& f : frames(msg)) lines.push_back(hex_line(headers_ ? "7E8" : "", f));
    }
  }

  std::string out = echo_ ? (repeat ? std::string() : command_line) + "\r" : "";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\r" : "") + lines[i];
  return out + "\r\r>";
}

Responder elm327_responder() {
  auto elm = std::make_shared<Elm327>();
  return [elm](const Request& r) { return Script(elm->reply(r.command, r.repeat)); };
}

}  // namespace tressidor::test
