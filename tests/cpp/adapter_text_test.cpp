// The adapter link's text rules: the command check, time-out clamping, reply decoding,
// the identification line and the adapter test, and the Wi-Fi address form.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "adapter/adapter_text.h"

using namespace tressidor::adapter;

TEST(AdapterText, CommandCheck) {
  struct Case {
    std::string cmd;
    bool valid;
  } cases[] = {
      {"", true},
      {"ATZ", true},
      {"010C0D", true},
      {" ~", true},
      {std::string(64, 'A'), true},
      {std::string(65, 'A'), false},
      {"AT\tZ", false},
      {"ATZ\n", false},
      {"ATZ\r", false},
      {"\x7F", false},
      {"caf\xC3\xA9", false},
      {std::string("AT\0Z", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_adapter_command(c.cmd), c.valid) << '"' << c.cmd << '"';
}

TEST(AdapterText, SendTimeout) {
  struct Case {
    std::optional<std::uint64_t> requested;
    long long ms;
  } cases[] = {
      {std::nullopt, 4000}, {0, 100}, {99, 100}, {100, 100}, {2500, 2500},
      {30000, 30000},       {99999, 30000}, {std::numeric_limits<std::uint64_t>::max(), 30000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(adapter_send_timeout(c.requested).count(), c.ms) << (c.requested ? *c.requested : 0);
}

TEST(AdapterText, DecodeReply) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"41 0C 1A F8\r\r>", "41 0C 1A F8\r\r>"},
      {std::string("\0" "41\0 00\0>", 9), "41 00>"},
      {"A\xFF" "B>", "A" + fffd + "B>"},
      {"\xE2\x82", fffd},                     // cut short: one replacement for the whole start
      {"\xC0\xAF", fffd + fffd},              // overlong lead bytes are each invalid
      {"\xED\xA0\x80", fffd + fffd + fffd},   // a surrogate is not UTF-8
      {"\xF0\x9F\x9A\x97 ok", "\xF0\x9F\x9A\x97 ok"},
      {"\xC3\xA9\x80", "\xC3\xA9" + fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_reply(c.bytes), c.text);
}

TEST(AdapterText, AtiAnswerLine) {
  struct Case {
    std::string reply, line;
  } cases[] = {
      {"ATI\rELM327 v2.3\r\r>", "ELM327 v2.3"},
      {"ELM327 v1.5\r\r>", "ELM327 v1.5"},
      {"ati\rSTN1110 v4.2\rOBDLink SX\r\r>", "OBDLink SX"},
      {"  ELM327 v2.1 \xC2\xA0\r\n>", "ELM327 v2.1"},
      {"ATI\r\r>", ""},
      {">", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ati_answer_line(c.reply), c.line) << c.reply;
}

TEST(AdapterText, ObdAdapterReply) {
  struct Case {
    std::string reply;
    bool adapter;
  } cases[] = {
      {"ELM327 v1.5\r\r>", true},
      {"stn1110 v4.2", true},
      {"OBDLink MX+", true},
      {"v2.1", true},
      {"ATI\r?\r\r>", false},
      {"?\r\r>", false},
      {"OK", false},
      {"HTTP/1.1 400 Bad Request", false},
      {"\xC5\xBFtn", true},     // long s upper-cases to S
      {"\xC3\x9Ftn", true},     // sharp s upper-cases to SS
      {"\xEF\xAC\x86n", true},  // the st ligature upper-cases to ST
      {"E\xC3\xA9LM", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_obd_adapter_reply(c.reply), c.adapter) << c.reply;
}

TEST(AdapterText, WifiAddress) {
  struct Case {
    std::string target, address;
  } cases[] = {
      {"", "192.168.0.10:35000"},
      {" \t\xE3\x80\x80 ", "192.168.0.10:35000"},
      {" 192.168.0.5 ", "192.168.0.5:35000"},
      {"obd.local", "obd.local:35000"},
      {"10.0.0.1:23", "10.0.0.1:23"},
      {" [::1]:35000\n", "[::1]:35000"},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi_address_text(c.target), c.address) << c.target;
}

TEST(AdapterText, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x83 ?\r\r>\r\n\xC2\x85"), "?\r\r>");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80"), "");
  EXPECT_EQ(trim_unicode_space("x\xC3\xA9"), "x\xC3\xA9");
}
