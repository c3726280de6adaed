// The table of part-save sequences (tests/support/part-saves.json, whose top says how to read
// it) run against the loader's save_text, through the dispatcher as the page calls it, into a
// download folder of the test's own. The disk's states are the disk steps refused with the
// system's error numbers, and a real file-size limit for writes that stop half-way; the clock is
// the saves' own, told by the table.
#include "main/save_text.h"

#include "bundle_fixture.h"
#include "dispatch_call.h"
#include "main/app_config.h"
#include "main/disk_write.h"
#include "own_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tressidor::testing::read_bytes;
using tressidor::json;

namespace {

// A text as its lines, each with its line end, so a difference shows row by row.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return out;
}

bool hidden(const std::string& name) { return name.starts_with('.'); }

// The disk as a case's `disk` steps set it.
class Disk {
 public:
  Disk() { old_handler_ = signal(SIGXFSZ, SIG_IGN); getrlimit(RLIMIT_FSIZE, &old_limit_); }
  ~Disk() {
    set(json{{"state", "ok"}});
    signal(SIGXFSZ, old_handler_);
  }

  void set(const json& step) {
    using tressidor::disk::Step;
    const std::string state = step.at("state");
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    tressidor::disk::refuse({});
    if (state == "ok") return;
    if (state == "full") {
      tressidor::disk::refuse([](const Step& s) { return s.kind == Step::write ? ENOSPC : 0; });
    } else if (state == "size limit") {
      rlimit small = old_limit_;
      small.rlim_cur = step.at("bytes").get<rlim_t>();
      setrlimit(RLIMIT_FSIZE, &small);
      if (step.value("cut", "") == "refused")
        tressidor::disk::refuse([](const Step& s) { return s.kind == Step::cut ? EIO : 0; });
    } else if (state == "read-only") {
      tressidor::disk::refuse([](const Step& s) {
        const bool names = s.kind == Step::create || s.kind == Step::rename_new || s.kind == Step::link ||
                           s.kind == Step::rename;
        return names ? EACCES : 0;
      });
    } else if (state == "flush refused") {
      tressidor::disk::refuse([](const Step& s) {
        if (s.kind == Step::flush && fs::is_directory(s.path)) return EIO;
        const bool names = s.kind == Step::rename_new || s.kind == Step::link || s.kind == Step::rename;
        return names && hidden(fs::path(s.to).filename().string()) ? EIO : 0;
      });
    } else {
      ADD_FAILURE() << "no such disk state: " << state;
    }
  }

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int) = nullptr;
};

using PartSaves = tressidor::testing::OwnHome;

json load_table() {
  std::ifstream in(PART_SAVES_TABLE);
  return json::parse(in);
}

}  // namespace

TEST_F(PartSaves, EveryCaseOfTheTable) {
  const json table = load_table();
  ASSERT_FALSE(table.at("cases").empty());
  tressidor::AppState state{tressidor::build_app_context()};
  for (const json& c : table.at("cases")) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    tressidor::SaveLimits limits;
    const json l = c.value("limits", json::object());
    limits.open = l.value("open", limits.open);
    limits.bytes = l.value("bytes", limits.bytes);
    limits.idle = std::chrono::milliseconds(l.value("idle_ms", static_cast<long long>(limits.idle.count())));
    tressidor::set_save_limits(limits);
    auto clock = std::chrono::steady_clock::now();
    tressidor::set_save_clock([&clock] { return clock; });

    // A step that fails ends its case only: the lambda returns, the rest of the table runs.
    [&] {
      Disk disk;
      std::map<std::string, std::string> tokens, names;  // by save
      int n = 0;
      for (const json& step : c.at("steps")) {
        const std::string what = step.at("do");
        SCOPED_TRACE("step " + std::to_string(++n) + " (" + what + ")");
        if (what == "disk") {
          disk.set(step);
          continue;
        }
        if (what == "wait") {
          clock += std::chrono::milliseconds(step.at("ms").get<long long>());
          tressidor::sweep_idle_saves();
          continue;
        }
        if (what == "start") {
          tressidor::name_left_saves();
          continue;
        }
        const std::string save = step.value("save", "a");
        if (what == "first") names[save] = step.value("name", "rec.csv");
        json args = {{"name", step.value("name", names.contains(save) ? names[save] : "rec.csv")},
                     {"contents", step.value("contents", "")}};
        if (what == "first" || what == "next" || what == "stale") args["more"] = true;
        if (what == "next" || what == "last") args["part"] = tokens[save];
        if (what == "stale") args["part"] = "0123456789abcdef0123456789abcdef";
        ASSERT_TRUE(what == "first" || what == "next" || what == "last" || what == "whole" || what == "stale")
            << "no such step";
        const json got = tressidor::test::call_from_app(state, "save_text", args);
        const json& want = step.at("answer");
        if (want == "part") {
          ASSERT_TRUE(got.contains("value") && got["value"].is_object()) << got;
          if (what == "first")
            tokens[save] = got["value"].at("part");
          else
            EXPECT_EQ(got, json({{"value", {{"part", tokens[save]}}}}));
        } else if (want.contains("path")) {
          EXPECT_EQ(got, json({{"value", (downloads_ / want["path"].get<std::string>()).string()}}));
        } else {
          const std::string end = want.at("error");
          ASSERT_TRUE(got.contains("error")) << got;
          EXPECT_TRUE(got["error"].get<std::string>().ends_with(end)) << got["error"] << " does not end with " << end;
        }
      }
    }();

    std::map<std::string, std::vector<std::string>> files, want;
    int hidden_files = 0;
    for (const auto& e : fs::directory_iterator(downloads_)) {
      const std::string f = e.path().filename().string();
      if (hidden(f))
        ++hidden_files;
      else
        files[f] = lines_of(read_bytes(e.path()));
    }
    for (const auto& [f, text] : c.at("files").items()) want[f] = lines_of(text.get<std::string>());
    EXPECT_EQ(files, want);
    EXPECT_EQ(hidden_files, c.value("hidden", 0));

    // The next case begins with nothing open and an empty folder.
    tressidor::set_save_clock({});
    tressidor::finish_open_saves();
    tressidor::set_save_limits({});
    for (const auto& e : fs::directory_iterator(downloads_)) fs::remove_all(e.path());
  }
}
