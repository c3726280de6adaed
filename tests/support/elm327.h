#pragma once
// A small ELM327 for the simulators: the start-up dialogue (ATZ, ATE0, ATH1, ATI, ATDPN, ATRV, ...)
// and a fixed table of Mode 01 answers from one engine ECU (7E8) on CAN 11-bit 500k.
#include <memory>
#include <string>

#include "elm_simulator.h"

namespace tressidor::test {

class Elm327 {
 public:
  static constexpr const char* kIdent = "ELM327 v1.5";

  // The full reply to one command line: echo (when on), the lines, then the prompt. A repeat
  // (a lone carriage return) echoes only that carriage return.
  std::string reply(const std::string& command_line, bool repeat = false);

 private:
  std::string at(const std::string& c);

  bool echo_ = true;
  bool headers_ = false;
};

// A responder answering at once as an Elm327 (one adapter state shared by every call).
Responder elm327_responder();

}  // namespace tressidor::test
