#pragma once
// ELM327 simulators for tests: one on a pseudo-terminal (a real tty the serial link opens by
// path) and one on a loopback TCP port (a Wi-Fi adapter). Each hands every command line it
// receives to a responder, which says what to send back, when, in what chunks, or to hang up.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tressidor::test {

// What the simulated adapter does with one command, step by step.
class Script {
 public:
  struct Step {
    enum class Kind { Send, Wait, Busy, HangUp, Reset, EndThenReset, Stream } kind;
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };

  Script() = default;                                   // silence: nothing is sent
  Script(std::string bytes) { send(std::move(bytes)); }  // NOLINT: a reply is the usual script
  Script(const char* bytes) : Script(std::string(bytes)) {}

  Script& send(std::string bytes);          // one write of these bytes
  Script& wait(std::chrono::milliseconds);  // a pause before the next step
  // A pause that a byte from the link cuts short, as a real ELM327 stops any answer it is
  // working on: the byte is taken, "STOPPED" and the prompt are sent, and the rest of the
  // script is dropped (recorded as "stopped CMD"). Bytes after the one taken are the next command.
  Script& busy(std::chrono::milliseconds);
  Script& hang_up();                        // pty: the master closes (unplugged); TCP: the peer closes
  Script& reset();                          // TCP: the peer resets the connection (RST); pty: as hang_up
  // TCP: an orderly end (FIN), then a reset (RST), as when the peer's system drops a closed
  // connection; pty: as hang_up.
  Script& end_then_reset();
  // Sends these bytes again and again, `every` apart, and never goes quiet: nothing more is read
  // until the other side has gone or the simulator stops.
  Script& stream(std::string bytes, std::chrono::milliseconds every);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// One command as the simulator received it: the text before its carriage return. A lone
// carriage return runs the last command again, as an ELM327 does: `command` is that command and
// `repeat` is set (a real adapter's echo is then the carriage return alone).
struct Request {
  std::string command;
  std::uint32_t baud = 0;  // the rate the serial side is set to (0 on TCP)
  bool repeat = false;
};

using Responder = std::function<Script(const Request&)>;

// A responder that answers every command with the same bytes.
Responder answer_always(std::string reply);

// A command as an ELM327 reads it: without blanks, in capitals.
std::string plain_command(std::string_view command);

// Answers through another responder, except that the next answer to a chosen command comes as
// a busy adapter sends it, late or split; a byte from the link meanwhile stops it as it stops a
// real ELM327 (see Script::busy). Commands match without blanks, in any letter case.
class AnswerModes {
 public:
  explicit AnswerModes(Responder inner);
  // The whole answer `delay` after the command.
  void late(std::string command, std::chrono::milliseconds delay);
  // The answer's first line (after the echo) at once; the rest and the prompt `delay` later.
  void split(std::string command, std::chrono::milliseconds delay);
  Responder responder() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Shared machinery: runs the responder on one byte stream and records what happened.
class ElmSimulator {
 public:
  // The greeting runs as soon as a link is there (TCP: on each connection; pty: at once),
  // before any command.
  explicit ElmSimulator(Responder responder, Script greeting = {});
  virtual ~ElmSimulator();
  ElmSimulator(const ElmSimulator&) = delete;
  ElmSimulator& operator=(const ElmSimulator&) = delete;

  void set_responder(Responder responder);
  // Told every event as it is recorded (on the simulator's thread).
  void set_listener(std::function<void(const std::string& event)> listener);

  // The commands received so far, in order.
  std::vector<std::string> commands() const;
  // "recv CMD" when a command arrived and "done CMD" when its script had run, in order; on TCP
  // also "closed" when a connection has been closed from the simulator's side.
  std::vector<std::string> events() const;
  // Waits until `count` commands have arrived (false if `limit` passes first).
  bool wait_for_commands(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `event` (such as "done ATI") has happened.
  bool wait_for_event(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 protected:
  enum class StreamEnd { Closed, HungUp, Reset, Stopped };
  // Serves `fd` until the other side closes, a script hangs up, or the simulator stops.
  StreamEnd serve(int fd, std::uint32_t (*rate_of)(int fd));
  void start(std::function<void()> loop);
  void stop();
  int stop_fd() const { return stop_pipe_[0]; }
  // Sleeps up to `delay`; false when the simulator is stopping.
  bool pause(std::chrono::milliseconds delay) const;
  void record(std::string event, bool is_command);

 private:
  // Runs one script on fd; nullopt when it ran to its end (or was stopped). `inbox` holds what
  // has arrived from the link and is not yet taken.
  std::optional<StreamEnd> run(int fd, const Script& script, std::string& inbox, const std::string& command);
  // Waits up to `delay` for a byte from the link, taking it into `inbox`; Closed or Stopped when
  // the link or the simulator ends, Byte when a byte came, No when the time passed.
  enum class Interrupted { Byte, Closed, Stopped, No };
  Interrupted wait_for_byte(int fd, std::chrono::milliseconds delay, std::string& inbox) const;
  // Writes every byte, waiting for room; false when the other side has gone or the simulator stops.
  bool send_bytes(int fd, std::string_view bytes) const;

  Responder responder_;
  std::function<void(const std::string&)> listener_;
  const Script greeting_;
  // The last command run, which a lone carriage return runs again; an adapter keeps it from one
  // connection (or opening) to the next.
  std::string last_command_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> commands_;
  std::vector<std::string> events_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// An adapter on a pseudo-terminal; `path()` is the tty to open.
class PtySimulator : public ElmSimulator {
 public:
  explicit PtySimulator(Responder responder, Script greeting = {});
  ~PtySimulator() override;

  const std::string& path() const { return path_; }
  // Pulls the adapter out: the master closes, and the tty hangs up for whoever holds it.
  void unplug();
  // Suspends or resumes output on the tty (as flow control would): while suspended, nothing
  // written towards the adapter can leave.
  void suspend_output(bool suspended);

 private:
  void loop();

  std::mutex master_mutex_;
  int master_ = -1;
  int slave_ = -1;  // held open so the pty lives between the link's opens
  std::string path_;
};

// A Wi-Fi adapter on 127.0.0.1; serves one connection at a time.
class TcpSimulator : public ElmSimulator {
 public:
  explicit TcpSimulator(Responder responder, Script greeting = {});
  ~TcpSimulator() override;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"
  int connections() const;

 private:
  void loop();

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
};

// The rate a pty's slave side is set to, read from its master.
std::uint32_t pty_slave_rate(int master_fd);

}  // namespace tressidor::test
