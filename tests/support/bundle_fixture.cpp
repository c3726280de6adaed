#include "bundle_fixture.h"

#include "bundle/bundle_verify.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tressidor::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tressidor-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

SigningKey SigningKey::generate() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  SigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  return k;
}

SigningKey SigningKey::from_seed(const std::array<unsigned char, 32>& seed) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  SigningKey k;
  crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), seed.data());
  return k;
}

static std::string to_base64(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string SigningKey::public_b64() const { return to_base64(public_key.data(), public_key.size()); }

std::string SigningKey::sign_b64(std::string_view message) const {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key.data());
  return to_base64(sig.data(), sig.size());
}

BundleFiles small_bundle_files() {
  return {
      {"index.html", "<!doctype html><title>t</title><script type=module src=js/app.js></script>\n"},
      {"app.css", "body { margin: 0; }\n"},
      {"js/app.js", "export const ready = true;\n"},
      {"fonts/inter-Regular.woff", std::string("wOFF\0\x01\x02\xff", 8)},
  };
}

std::string manifest_json(std::string_view version, std::optional<std::string_view> min_loader,
                          const BundleFiles& files) {
  nlohmann::ordered_json m;
  m["version"] = version;
  m["min_loader"] = min_loader ? nlohmann::ordered_json(*min_loader) : nlohmann::ordered_json(nullptr);
  m["files"] = nlohmann::ordered_json::object();
  for (const auto& [path, bytes] : files) m["files"][path] = bundle::sha256_hex(bytes);
  return m.dump(2) + "\n";
}

SignedBundle make_signed_bundle(std::string_view version, const BundleFiles& files, const SigningKey& key,
                                std::optional<std::string_view> min_loader) {
  SignedBundle b;
  b.manifest = manifest_json(version, min_loader, files);
  b.signature = key.sign_b64(b.manifest) + "\n";
  b.files = files;
  return b;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bundle_folder(const std::filesystem::path& dir, const SignedBundle& bundle) {
  write_file(dir / "manifest.json", bundle.manifest);
  write_file(dir / "manifest.sig", bundle.signature);
  for (const auto& [path, bytes] : bundle.files) write_file(dir / path, bytes);
}

std::filesystem::path write_signed_bundle(const std::filesystem::path& bundles_dir, std::string_view version,
                                          const SigningKey& key, const BundleFiles& files,
                                          std::optional<std::string_view> min_loader) {
  auto dir = bundles_dir / std::string(version);
  write_bundle_folder(dir, make_signed_bundle(version, files, key, min_loader));
  return dir;
}

}  // namespace tressidor::testing
