#include "main/builtin_assets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(BuiltinAssets, CarriesTheBundleManifest) {
  auto text = tressidor::builtin_asset("bundle.json");
  ASSERT_TRUE(text.has_value());
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j.at("version"), "1.7.0");
  EXPECT_TRUE(j.contains("min_loader"));
}

TEST(BuiltinAssets, UnknownOrAbsolutePathsFindNothing) {
  EXPECT_FALSE(tressidor::builtin_asset("no-such-file.js").has_value());
  EXPECT_FALSE(tressidor::builtin_asset("/bundle.json").has_value());
  EXPECT_FALSE(tressidor::builtin_asset("").has_value());
}
