#include "bundle/bundle_scheme.h"
#include "bundle_fixture.h"
#include "main/builtin_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace tressidor;
using namespace tressidor::bundle;
using namespace tressidor::testing;
namespace fs = std::filesystem;

namespace {

const std::string kPolicy(CONTENT_SECURITY_POLICY);

// One file per row of the content-type table, plus the four of a small bundle.
BundleFiles files_of_every_type() {
  BundleFiles files = small_bundle_files();
  for (const char* name : {"m.mjs", "data.json", "img/a.svg", "img/b.png", "c.jpg", "d.jpeg", "fonts/e.woff2",
                           "favicon.ico", "page.htm", "notes.txt", "OLD.JS", "trailing.", "LICENSE"})
    files[name] = std::string("bytes of ") + name;
  return files;
}

struct Downloaded {
  TempDir tmp;
  SigningKey key = SigningKey::generate();
  fs::path dir = write_signed_bundle(tmp.path, "1.8.0", key, files_of_every_type());
  RunningBundle running = RunningBundle::from(load_installed_bundle(tmp.path, "1.8.0", key.public_b64()).value());
};

void expect_found(const UriResponse& r, const std::string& type, const std::string& body) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", type},
                                                                         {"Content-Security-Policy", kPolicy}}));
  EXPECT_EQ(r.body, body);
}

void expect_not_found(const UriResponse& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.body.empty());
}

}  // namespace

TEST(ZepScheme, RequestPaths) {
  struct Case {
    const char* uri;
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"zep://localhost/", "/", "index.html"},
      {"zep://localhost", "", "index.html"},
      {"zep://localhost/index.html?x=1", "/index.html", "index.html"},
      {"zep://localhost//js/app.js", "//js/app.js", "js/app.js"},
      {"zep://localhost/js/app.js#top", "/js/app.js", "js/app.js"},
      {"zep://localhost/my%20file.js", "/my%20file.js", "my%20file.js"},
      {"zep://localhost?x=1", "", "index.html"},
      {"/fonts/inter-Regular.woff", "/fonts/inter-Regular.woff", "fonts/inter-Regular.woff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(zep_uri_path(c.uri), c.path);
    EXPECT_EQ(zep_file_name(zep_uri_path(c.uri)), c.name);
  }
}

TEST(ZepScheme, DownloadedBundleContentTypes) {
  Downloaded d;
  const BundleFiles files = files_of_every_type();
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/m.mjs", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/img/a.svg", "image/svg+xml"},
      {"/img/b.png", "image/png"},
      {"/c.jpg", "image/jpeg"},
      {"/d.jpeg", "image/jpeg"},
      {"/fonts/inter-Regular.woff", "font/woff"},
      {"/fonts/e.woff2", "font/woff2"},
      {"/favicon.ico", "application/octet-stream"},
      {"/page.htm", "application/octet-stream"},
      {"/notes.txt", "application/octet-stream"},
      {"/OLD.JS", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_found(serve_zep_file(d.running, c.path), c.type, files.at(zep_file_name(c.path)));
  }
}

TEST(ZepScheme, DownloadedBundleServesOnlyListedWholeFiles) {
  Downloaded d;
  const BundleFiles files = files_of_every_type();
  write_file(d.dir / "stray.js", "not listed");
  write_file(d.dir / "my file.js", "not listed");
  write_file(d.tmp.path / "outside.js", "outside the bundle");

  expect_found(serve_zep_file(d.running, "/"), "text/html; charset=utf-8", files.at("index.html"));
  expect_found(serve_zep_file(d.running, ""), "text/html; charset=utf-8", files.at("index.html"));
  expect_found(serve_zep_file(d.running, "//js/app.js"), "text/javascript; charset=utf-8", files.at("js/app.js"));
  for (const char* path : {"/JS/app.js", "/manifest.json", "/manifest.sig", "/stray.js", "/my%20file.js",
                           "/my file.js", "/../outside.js", "/js/../index.html", "/nope.html", "/js", "/js/"}) {
    SCOPED_TRACE(path);
    expect_not_found(serve_zep_file(d.running, path));
  }

  // Changed or removed on disk after verification: never served again.
  write_file(d.dir / "js/app.js", "export const ready = false;\n");
  fs::remove(d.dir / "app.css");
  fs::remove(d.dir / "img/b.png");
  fs::create_directory(d.dir / "img/b.png");
  for (const char* path : {"/js/app.js", "/app.css", "/img/b.png"}) {
    SCOPED_TRACE(path);
    expect_not_found(serve_zep_file(d.running, path));
  }
  expect_found(serve_zep_file(d.running, "/index.html"), "text/html; charset=utf-8", files.at("index.html"));
}

TEST(ZepScheme, BuiltInBundleIsServedFromTheProgram) {
  const RunningBundle built_in = RunningBundle::built_in();
  expect_found(serve_zep_file(built_in, "/"), "text/html; charset=utf-8", builtin_asset("index.html").value());
  expect_found(serve_zep_file(built_in, "/js/native.js"), "text/javascript; charset=utf-8",
               builtin_asset("js/native.js").value());
  expect_found(serve_zep_file(built_in, "/bundle.json"), "application/json", builtin_asset("bundle.json").value());
  for (const char* path : {"/nope.js", "/manifest.json", "/../bundle.json", "/JS/native.js", "/js/"}) {
    SCOPED_TRACE(path);
    expect_not_found(serve_zep_file(built_in, path));
  }
}

TEST(ZepScheme, HandlerFollowsTheRunningBundle) {
  Downloaded d;
  BundleState state(d.tmp.path, RunningBundle::built_in());
  EXPECT_EQ(bundle_protocol_handler(state, "/index.html").body, builtin_asset("index.html").value());
  EXPECT_EQ(bundle_protocol_handler(state, "/favicon.ico").status, 404);

  state.set_running(d.running);
  EXPECT_EQ(bundle_protocol_handler(state, "/index.html").body, files_of_every_type().at("index.html"));
  EXPECT_EQ(bundle_protocol_handler(state, "/favicon.ico").status, 200);
  EXPECT_EQ(bundle_protocol_handler(state, "/js/native.js").status, 404);
}
