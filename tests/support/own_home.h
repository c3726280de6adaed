#pragma once
// A home folder of the test's own, for the tests of the saves into the download folder.
#include "bundle_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tressidor::testing {

// Sets an environment variable (or, given nothing, unsets it) until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::optional<std::string>& value) {
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A home folder of its own with an empty Downloads folder and no user-dirs.dirs, HOME pointing
// at it and XDG_CONFIG_HOME unset while it lasts (both as they were afterwards).
struct HomeFolder {
  HomeFolder() { std::filesystem::create_directory(downloads); }
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;

  TempDir dir;  // removed last
  ScopedEnv home_env{"HOME", dir.path.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  const std::filesystem::path home = dir.path;
  const std::filesystem::path downloads = home / "Downloads";
};

// The same for each test of a fixture, after the fixture's own TearDown.
class OwnHome : public ::testing::Test {
 private:
  HomeFolder own_;

 protected:
  const std::filesystem::path home_ = own_.home;
  const std::filesystem::path downloads_ = own_.downloads;
};

}  // namespace tressidor::testing
