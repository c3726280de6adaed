#pragma once
// Every sentence the adapter link can answer with. The page shows them as they stand and
// tells a lost adapter from a passing problem by their words, so keep them exactly.
#include <string>
#include <string_view>

namespace tressidor::adapter::errors {

inline constexpr std::string_view kInvalidCommand = "Invalid adapter command.";
inline constexpr std::string_view kBusy = "The adapter is busy.";
inline constexpr std::string_view kBusyShort = "busy";
inline constexpr std::string_view kNotConnected = "Not connected to an adapter.";

inline constexpr std::string_view kWifiAddressInvalid = "That WiFi adapter address isn't valid.";
inline constexpr std::string_view kWifiUnreachable =
    "Couldn't reach the WiFi adapter. Join its WiFi network first (often called OBDII or WiFi_OBDII).";
inline constexpr std::string_view kNotAnAdapter =
    "Something answered at that address, but it isn't an OBD adapter.";

// The probe's echo came, its answer did not within the probe's time.
inline constexpr std::string_view kTooSlow =
    "The adapter answered too slowly: it echoed the identification request but sent no answer in time. "
    "Wait a moment and connect again.";
inline constexpr std::string_view kNoAnswer =
    "The adapter didn't answer. Check it's plugged into the car's OBD socket and the ignition is on. ({})";
inline constexpr std::string_view kUnexpectedReply = "Unexpected reply: {}";
inline constexpr std::string_view kInUse = "Another program is using the adapter. Close it and try again.";
inline constexpr std::string_view kUnplugged = "That adapter has been unplugged.";
inline constexpr std::string_view kCouldNotOpen = "Couldn't open the adapter: {}";
inline constexpr std::string_view kSettingsNotApplied = "Settings did not apply correctly";
inline constexpr std::string_view kNotATerminal =
    "That isn't a serial port, so it can't lead to an OBD adapter. Choose the adapter's port from the list.";
inline constexpr std::string_view kZeroBaud = "Couldn't open the adapter: 0 isn't a baud rate.";

inline constexpr std::string_view kNoReply = "No reply from the adapter.";
// Bytes came but not the prompt that ends an answer: what came may be the first of several ECUs'
// lines or frames, so none of it is an answer. Of the time-out kind: the link stays.
inline constexpr std::string_view kPartialReply =
    "Only part of the answer came before the time ran out, so it was not used. Try again.";
inline constexpr std::string_view kWriteTimedOut = "Operation timed out";
inline constexpr std::string_view kPeerClosed = "The adapter closed the connection.";
inline constexpr std::string_view kWaitFailed = "I/O error";
// The adapter went on with an earlier answer and did not stop when told to, so no command could
// be written without taking that answer for its own. The link ends; a new open starts afresh.
inline constexpr std::string_view kWouldNotStop =
    "The adapter kept sending an earlier answer and didn't stop when told to, so the link to it was ended. "
    "Connect again.";
// Far above any real reply, and worded so the page pauses rather than dropping the link.
inline constexpr std::string_view kReplyTooLong =
    "The adapter sent far more than any reply holds (over 64 KiB), so the reply was dropped. If this keeps "
    "happening, restart the adapter.";

// Puts `value` where the sentence has "{}".
inline std::string fill(std::string_view sentence, std::string_view value) {
  std::string out(sentence);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace tressidor::adapter::errors
