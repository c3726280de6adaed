#pragma once
// Proving a downloaded web bundle whole: the manifest's Ed25519 signature, the manifest
// reader, SHA-256 of file bytes and the rule for file names inside a bundle.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tressidor::bundle {

// The signature check's sentences; the update check passes them on unchanged.
inline constexpr std::string_view kBadPublicKey = "bad public key";
inline constexpr std::string_view kBadSignature = "bad signature";
inline constexpr std::string_view kSignatureMismatch = "The update's signature didn't match. It was ignored.";
// A manifest.sig that is not UTF-8 text.
inline constexpr std::string_view kBadSignatureFile = "bad signature file";

// The contents of manifest.json.
struct Manifest {
  std::string version;
  std::optional<std::string> min_loader;
  // Relative path -> SHA-256 as 64 lowercase hex digits, in ascending byte order of the paths.
  std::map<std::string, std::string> files;

  bool operator==(const Manifest&) const = default;
};

// Success, or one error sentence.
struct Check {
  std::string error;
  bool ok() const { return error.empty(); }
};

// The publisher's update-signing public key as built into the loader (44 characters of Base64).
std::string_view bundle_public_key();

// Checks the Ed25519 signature (standard Base64 text, white space allowed around it) of the
// exact manifest bytes against a Base64 public key.
Check verify_manifest_signature(std::string_view manifest, std::string_view signature_text,
                                std::string_view public_key_b64 = bundle_public_key());

// manifest.sig must be UTF-8 text before its signature is looked at.
Check check_signature_file(std::string_view bytes);

// Reads manifest.json in its object or three-element array form; nothing on any deviation.
std::optional<Manifest> parse_manifest(std::string_view bytes);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// A relative path that may name a file inside a bundle folder: not empty, not absolute, no "..",
// not the manifest's own two files, only ASCII letters, digits and "._-/".
bool is_safe_bundle_file_name(std::string_view path);

// Text helpers shared by the store's readers.
bool is_valid_utf8(std::string_view bytes);
// Removes Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tressidor::bundle
