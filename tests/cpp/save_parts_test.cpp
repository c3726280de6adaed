// Saves in parts where the part-save table cannot go: a download folder moved away meanwhile,
// the flushes between parts, a second copy of the program in a process of its own (with locks
// and without), a page's save that could not be named when it went, and the leftovers a power
// cut leaves, cut back before they are named.
#include "main/save_text.h"

#include "bundle_fixture.h"
#include "dispatch_call.h"
#include "main/app_config.h"
#include "main/disk_write.h"
#include "own_home.h"
#include "run_self.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tressidor::testing::read_bytes;
using tressidor::json;
using tressidor::disk::Step;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::size_t hidden_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : names_in(dir)) n += name.starts_with('.');
  return n;
}

// A home folder of its own (OwnHome), and the saves' clock told by the test (`clock`), with
// nothing left open or refused afterwards.
class Parts : public tressidor::testing::OwnHome {
 protected:
  void SetUp() override {
    clock_ = std::chrono::steady_clock::now();
    tressidor::set_save_clock([this] { return clock_; });
  }
  void TearDown() override {
    tressidor::disk::refuse({});
    tressidor::disk::watch({});
    tressidor::set_save_clock({});
    tressidor::finish_open_saves();
    tressidor::set_save_limits({});
  }
  json call(json args) { return tressidor::test::call_from_app(state_, "save_text", args); }
  std::string first(const std::string& contents, const std::string& name = "rec.csv") {
    const json a = call({{"name", name}, {"contents", contents}, {"more", true}});
    EXPECT_TRUE(a.contains("value")) << a;
    return a.contains("value") ? a["value"].value("part", "") : "";
  }
  json next(const std::string& token, const std::string& contents, bool more = true, const std::string& name = "rec.csv") {
    json args = {{"name", name}, {"contents", contents}, {"part", token}};
    if (more) args["more"] = true;
    return call(args);
  }
  void pass(std::chrono::milliseconds ms) { clock_ += ms; }

  std::chrono::steady_clock::time_point clock_;
  tressidor::AppState state_{tressidor::build_app_context()};
};

json part_of(const std::string& token) { return {{"value", {{"part", token}}}}; }

}  // namespace

// The download folder renamed, or moved and replaced by a link to another folder, while a save
// is open: the file ends in the folder it was begun in, under its name, and the answer says
// where that is now; nothing goes to the folder the old name leads to now.
TEST_F(Parts, TheFileEndsInTheFolderItWasBegunIn) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& home)> move;  // moves Downloads; where it went
  };
  const std::vector<Case> cases = {
      {"renamed", [](const fs::path& h) { fs::rename(h / "Downloads", h / "Old downloads"); return h / "Old downloads"; }},
      {"moved into another folder",
       [](const fs::path& h) {
         fs::create_directory(h / "archive");
         fs::rename(h / "Downloads", h / "archive" / "Downloads");
         return h / "archive" / "Downloads";
       }},
      {"replaced by a link to another folder",
       [](const fs::path& h) {
         fs::rename(h / "Downloads", h / "Downloads.old");
         fs::create_directory(h / "elsewhere");
         fs::create_directory_symlink(h / "elsewhere", h / "Downloads");
         return h / "Downloads.old";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::create_directories(downloads_);
    const std::string token = first("time;rpm\n1;800\n");
    const fs::path went = c.move(home_);
    EXPECT_EQ(next(token, "2;900\n"), part_of(token));
    EXPECT_EQ(next(token, "3;950\n", false), json({{"value", (went / "rec.csv").string()}}));
    EXPECT_EQ(read_bytes(went / "rec.csv"), "time;rpm\n1;800\n2;900\n3;950\n");
    EXPECT_EQ(names_in(went), std::set<std::string>{"rec.csv"});
    if (fs::exists(home_ / "elsewhere")) {
      EXPECT_EQ(names_in(home_ / "elsewhere"), std::set<std::string>{});
    }
  }
}

// The parts written are flushed to the disk once the flush time has passed since the last
// flush (the first time with the hidden file's entry in its folder), not at every part; a flush
// that fails fails its part, which leaves the save as it was.
TEST_F(Parts, PartsAreFlushedNowAndThen) {
  const std::string dl = fs::canonical(downloads_).string();
  std::vector<std::string> flushes;
  tressidor::disk::watch([&](const Step& s) {
    if (s.kind == Step::flush) flushes.push_back(s.path == dl ? "folder" : "file");
  });
  const std::string token = first("h\n");
  struct Row {
    int after_ms;
    std::string contents;
    std::vector<std::string> flushed;
  };
  const std::vector<Row> rows = {
      {10'000, "r1\n", {}},
      {21'000, "r2\n", {"file", "folder"}},  // 31 s since the first part
      {14'000, "r3\n", {}},
      {16'000, "", {"file"}},  // 30 s since the last flush, rows written since
      {40'000, "", {}},        // nothing written since
      {1'000, "r4\n", {"file"}},
      {1'000, "r5\n", {}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i + 1));
    flushes.clear();
    pass(std::chrono::milliseconds(rows[i].after_ms));
    EXPECT_EQ(next(token, rows[i].contents), part_of(token));
    EXPECT_EQ(flushes, rows[i].flushed);
  }
  pass(std::chrono::milliseconds(31'000));
  tressidor::disk::refuse([](const Step& s) { return s.kind == Step::flush ? EIO : 0; });
  EXPECT_EQ(next(token, "r6\n"), json({{"error", "Couldn't save to " + downloads_.string() + ": Input/output error (os error 5)"}}));
  tressidor::disk::refuse({});
  EXPECT_EQ(next(token, "r6\n"), part_of(token));
  EXPECT_EQ(next(token, "", false), json({{"value", (downloads_ / "rec.csv").string()}}));
  EXPECT_EQ(read_bytes(downloads_ / "rec.csv"), "h\nr1\nr2\nr3\nr4\nr5\nr6\n");
}

// A page that goes while a save of its own cannot be named (a folder that takes no names): the
// file stays hidden, the save stays known and no longer counts against the next page's saves,
// and the sweeper names it once it can.
TEST_F(Parts, ASaveItsPageLeftUnnamedIsTriedAgain) {
  tressidor::set_save_limits({.open = 1});
  const std::string token = first("h\nr1\n");
  tressidor::disk::refuse([](const Step& s) { return s.kind == Step::rename_new || s.kind == Step::link ? EACCES : 0; });
  EXPECT_EQ(tressidor::finish_open_saves(), std::vector<std::string>{});
  EXPECT_EQ(hidden_in(downloads_), 1u);
  tressidor::disk::refuse({});
  const std::string next_page = first("h\n", "next.csv");
  EXPECT_FALSE(next_page.empty()) << "the gone page's save took the next page's room";
  pass(std::chrono::milliseconds(61'000));
  const auto swept = tressidor::sweep_idle_saves();
  EXPECT_EQ(std::set<std::string>(swept.begin(), swept.end()),
            (std::set<std::string>{(downloads_ / "rec.csv").string(), (downloads_ / "next.csv").string()}));
  EXPECT_EQ(read_bytes(downloads_ / "rec.csv"), "h\nr1\n");
  EXPECT_EQ(hidden_in(downloads_), 0u);
}

// The inner half of the tests below: a copy of the program that keeps a save open until its
// input ends, then ends it and prints where the file is.
TEST(SecondCopy, Writer) {
  const char* home = std::getenv("SAVE_WRITER_HOME");
  if (!home) GTEST_SKIP() << "runs under Parts.SecondCopyLeavesAnOpenSaveToItsCopy";
  setenv("HOME", home, 1);
  tressidor::AppState state{tressidor::build_app_context()};
  const auto call = [&](json args) { return tressidor::test::call_from_app(state, "save_text", args); };
  const json first = call({{"name", "rec.csv"}, {"contents", "h\nr1\n"}, {"more", true}});
  ASSERT_TRUE(first.contains("value")) << first;
  const std::string token = first["value"]["part"];
  std::cout << "save open" << std::endl;
  std::string rest;
  std::getline(std::cin, rest);  // until the outer test closes our input
  ASSERT_EQ(call({{"name", "rec.csv"}, {"contents", "r2\n"}, {"part", token}, {"more", true}}),
            json({{"value", {{"part", token}}}}));
  const json last = call({{"name", "rec.csv"}, {"contents", "r3\n"}, {"part", token}});
  ASSERT_TRUE(last.contains("value")) << last;
  std::cout << "saved to " << last["value"].get<std::string>() << std::endl;
}

// A second copy that starts while the first has a save open names none of it: the lock on the
// file keeps it away, and the first copy ends its file whole. Where the file system has no
// flock the start cannot tell and names it as a leftover; the first copy still ends its file
// whole and answers where it is.
TEST_F(Parts, SecondCopyLeavesAnOpenSaveToItsCopy) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> named_at_start;
  };
  const std::vector<Case> cases = {
      {"with locks", {}, {}},
#ifdef FLOCK_REFUSED_SHIM
      {"on a file system without flock",
       {"LD_PRELOAD=" FLOCK_REFUSED_SHIM, "FLOCK_REFUSED=" + std::to_string(ENOLCK)},
       {(downloads_ / "rec.csv").string()}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(downloads_);
    fs::create_directory(downloads_);
    std::vector<std::string> env = c.env;
    env.push_back("SAVE_WRITER_HOME=" + home_.string());
    tressidor::test::SelfProcess writer("SecondCopy.Writer", env);
    ASSERT_TRUE(writer.wait_for_line("save open"));
    EXPECT_EQ(tressidor::name_left_saves(), c.named_at_start);
    writer.close_input();
    ASSERT_TRUE(writer.wait_for_line("saved to"));
    const tressidor::test::InnerRun run = writer.finish(1);
    EXPECT_TRUE(run.passed) << run.output;
    EXPECT_NE(run.output.find("saved to " + (downloads_ / "rec.csv").string() + "\n"), std::string::npos) << run.output;
    EXPECT_EQ(names_in(downloads_), std::set<std::string>{"rec.csv"});
    EXPECT_EQ(read_bytes(downloads_ / "rec.csv"), "h\nr1\nr2\nr3\n");
  }
}

// What a kill or a power cut leaves is cut back to what it holds whole before it is named: the
// NUL bytes a file system leaves at the end go, and a table loses a row cut off half-way; a text
// keeps its last line, which need not end in a line end.
TEST_F(Parts, LeftoversAreCutBackToTheirLastWholeLine) {
  const std::string nuls(4096, '\0');
  struct Case {
    const char* what;
    std::string name;
    std::string left;
    std::optional<std::string> named;  // nothing: removed
  };
  const std::vector<Case> cases = {
      {"a whole table", "rec.csv", "h\nr1\nr2\n", "h\nr1\nr2\n"},
      {"a table cut mid-row", "rec.csv", "h\nr1\nr2;8", "h\nr1\n"},
      {"a table ending in NUL bytes", "rec.csv", "h\nr1\n" + nuls, "h\nr1\n"},
      {"a table cut mid-row, then NUL bytes", "rec.csv", "h\nr1\nr" + nuls, "h\nr1\n"},
      {"a table holding no whole line", "rec.csv", "tim" + nuls, std::nullopt},
      {"NUL bytes only", "rec.csv", nuls, std::nullopt},
      {"a text keeps its last line", "report.txt", "Report\nVIN: X", "Report\nVIN: X"},
      {"a text ending in NUL bytes", "report.txt", "Report\nVIN: X" + nuls, "Report\nVIN: X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(downloads_);
    fs::create_directory(downloads_);
    tressidor::testing::write_file(downloads_ / ("." + c.name + ".0123456789abcdef0123456789abcdef.part"), c.left);
    const auto named = tressidor::name_left_saves();
    if (c.named) {
      EXPECT_EQ(named, std::vector<std::string>{(downloads_ / c.name).string()});
      EXPECT_EQ(read_bytes(downloads_ / c.name), *c.named);
      EXPECT_EQ(names_in(downloads_), std::set<std::string>{c.name});
    } else {
      EXPECT_EQ(named, std::vector<std::string>{});
      EXPECT_EQ(names_in(downloads_), std::set<std::string>{});
    }
  }
}

// Two failures in a row never take away what was written: a one-call save whose folder flush
// fails and whose name cannot be taken back keeps its file under its name (and says it failed);
// so does a leftover.
TEST_F(Parts, ADoubleFailureKeepsTheFileUnderItsName) {
  const auto refuse_flush_and_rename_back = [] {
    tressidor::disk::refuse([](const Step& s) {
      if (s.kind == Step::flush && fs::is_directory(s.path)) return EIO;
      const bool back = s.kind == Step::rename_new || s.kind == Step::link || s.kind == Step::rename;
      return back && fs::path(s.to).filename().string().starts_with('.') ? EIO : 0;
    });
  };
  refuse_flush_and_rename_back();
  EXPECT_EQ(call({{"name", "report.txt"}, {"contents", "Report"}}),
            json({{"error", "Couldn't save to " + downloads_.string() + ": Input/output error (os error 5)"}}));
  EXPECT_EQ(names_in(downloads_), std::set<std::string>{"report.txt"});
  EXPECT_EQ(read_bytes(downloads_ / "report.txt"), "Report");

  tressidor::disk::refuse({});
  fs::remove(downloads_ / "report.txt");
  tressidor::testing::write_file(downloads_ / ".rec.csv.0123456789abcdef0123456789abcdef.part", "h\nr1\n");
  refuse_flush_and_rename_back();
  EXPECT_EQ(tressidor::name_left_saves(), std::vector<std::string>{});
  EXPECT_EQ(names_in(downloads_), std::set<std::string>{"rec.csv"});
  EXPECT_EQ(read_bytes(downloads_ / "rec.csv"), "h\nr1\n");
}
