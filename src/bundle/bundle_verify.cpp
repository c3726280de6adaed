#include "bundle/bundle_verify.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

namespace tressidor::bundle {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not start");
}

// Standard Base64 with '=' padding required and zero pad bits; nothing else allowed.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  ensure_sodium();
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// One code point from the front of UTF-8 text; its length, or 0 for an invalid sequence.
size_t decode_utf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  char32_t min;
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

using Json = nlohmann::json;  // std::map objects: a repeated path keeps its last value

std::optional<std::map<std::string, std::string>> read_files(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> files;
  for (const auto& [path, hash] : j.items()) {
    if (!hash.is_string()) return std::nullopt;
    files[path] = hash.get<std::string>();
  }
  return files;
}

std::optional<Manifest> read_manifest(const Json& version, const Json* min_loader, const Json& files) {
  if (!version.is_string()) return std::nullopt;
  Manifest m;
  m.version = version.get<std::string>();
  if (min_loader && !min_loader->is_null()) {
    if (!min_loader->is_string()) return std::nullopt;
    m.min_loader = min_loader->get<std::string>();
  }
  auto f = read_files(files);
  if (!f) return std::nullopt;
  m.files = std::move(*f);
  return m;
}

}  // namespace

Check verify_manifest_signature(std::string_view manifest, std::string_view signature_text,
                                std::string_view public_key_b64) {
  ensure_sodium();
  auto key = decode_base64(public_key_b64);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_core_ed25519_is_valid_point(key->data()) != 1)
    return {std::string(kBadPublicKey)};
  auto sig = decode_base64(trim_unicode_white_space(signature_text));
  if (!sig || sig->size() != crypto_sign_BYTES) return {std::string(kBadSignature)};
  // libsodium refuses an S that is not below the group order before it tries the equation.
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(manifest.data()),
                                  manifest.size(), key->data()) != 0)
    return {std::string(kSignatureMismatch)};
  return {};
}

Check check_signature_file(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return {std::string(kBadSignatureFile)};
  return {};
}

std::optional<Manifest> parse_manifest(std::string_view bytes) {
  static const std::set<std::string> kMembers = {"version", "min_loader", "files"};
  bool repeated = false;
  std::set<std::string> seen;
  // Only top-level object keys arrive at depth 1; the DOM alone would hide a repeated member.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (kMembers.count(k) && !seen.insert(k).second) repeated = true;
    }
    return true;
  };
  Json j = Json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/false);
  if (j.is_discarded() || repeated) return std::nullopt;
  if (j.is_array()) {
    if (j.size() != 3) return std::nullopt;
    return read_manifest(j[0], &j[1], j[2]);
  }
  if (!j.is_object() || !j.contains("version") || !j.contains("files")) return std::nullopt;
  return read_manifest(j["version"], j.contains("min_loader") ? &j["min_loader"] : nullptr, j["files"]);
}

std::string sha256_hex(std::string_view bytes) {
  ensure_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

bool is_safe_bundle_file_name(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find("..") != std::string_view::npos) return false;
  if (p == "manifest.json" || p == "manifest.sig") return false;
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  while (!bytes.empty()) {
    size_t n = decode_utf8(bytes, cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    size_t n = decode_utf8(text, cp);
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;  // back up to the first byte of the last code point
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    size_t n = decode_utf8(text.substr(start), cp);
    if (n != text.size() - start || !is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace tressidor::bundle
