#pragma once
// Small signed web bundles for tests: a signing key of the test's own, a manifest with the real
// hashes of the files, and a bundle folder written as the store keeps it.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tressidor::testing {

// A folder under the system's temporary folder, removed with everything in it at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// An Ed25519 key pair; made fresh for each test unless given a seed.
struct SigningKey {
  static SigningKey generate();
  static SigningKey from_seed(const std::array<unsigned char, 32>& seed);
  // The public key as the loader carries it: standard Base64, 44 characters.
  std::string public_b64() const;
  // The manifest.sig text for these bytes: standard Base64 of the 64-byte signature.
  std::string sign_b64(std::string_view message) const;

  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
};

// Path inside the bundle -> file bytes.
using BundleFiles = std::map<std::string, std::string>;

// Four small files shaped like a real bundle.
BundleFiles small_bundle_files();

// manifest.json in object form, listing every file with its real SHA-256.
std::string manifest_json(std::string_view version, std::optional<std::string_view> min_loader,
                          const BundleFiles& files);

// One bundle as the update server publishes it.
struct SignedBundle {
  std::string manifest;   // manifest.json bytes
  std::string signature;  // manifest.sig text
  BundleFiles files;
};

SignedBundle make_signed_bundle(std::string_view version, const BundleFiles& files, const SigningKey& key,
                                std::optional<std::string_view> min_loader = "0.2.0");

// Writes bytes to a file, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A file's bytes as they are on disk (empty when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

// Writes manifest.json, manifest.sig and every file into dir, as the store keeps a version.
void write_bundle_folder(const std::filesystem::path& dir, const SignedBundle& bundle);

// A signed bundle of `version` written to bundles_dir/version; returns that folder.
std::filesystem::path write_signed_bundle(const std::filesystem::path& bundles_dir, std::string_view version,
                                          const SigningKey& key, const BundleFiles& files = small_bundle_files(),
                                          std::optional<std::string_view> min_loader = "0.2.0");

}  // namespace tressidor::testing
