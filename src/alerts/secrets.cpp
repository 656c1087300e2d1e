/*
 * Seals channel secrets with AES-256-GCM and opens them again, using a key derived once per
 * SecretBox from the server secret by HKDF-SHA256. A sealed text is the prefix followed by base64
 * of nonce, ciphertext and tag, with the member name as authenticated data. SealConfig, OpenConfig
 * and MaskConfig parse a channel configuration as a JSON object and rewrite only its secret
 * members; any text that is not an object passes through unchanged. SealConfig depends on Open to
 * tell values this key already sealed from new ones.
 */
#include "alerts/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "models/json.hpp"

namespace alerts {

namespace {

// Passed as the HKDF info, so the derived key differs from any other key drawn from the same
// server secret under a different info text.
constexpr std::string_view kKeyLabel = "torvane-monitor notification channel secrets v1";
// Every sealed text starts with 12 random nonce bytes and ends with the 16-byte tag, so Open
// refuses anything that decodes to fewer than 28 bytes.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// unique_ptr deleter, so each OpenSSL context is freed on every path out, including the throws.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::string base64Encode(const unsigned char* data, size_t len) {
  // Sized for padded base64: every 3 input bytes, or a final 1 or 2, take 4 characters, so 38
  // bytes give 4 * 13 = 52; the length EVP_EncodeBlock returns trims the string.
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Strict padded base64; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text) {
  // The text must be whole 4-character groups of the base64 alphabet or '=' before EVP_DecodeBlock
  // sees it.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock writes 3 bytes per group even where there is padding, so the trailing '='
  // count is subtracted: an 8-character text ending in "==" yields 6 bytes, pad is 2, and 4 are
  // kept.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Parses a configuration text as a JSON object; nullopt for anything else.
std::optional<models::Json> parseObject(std::string_view text) {
  // Parses without exceptions (last argument false); invalid JSON comes back discarded, and arrays
  // or scalars are refused as well.
  models::Json j = models::Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

// Exact, case-sensitive match against the fixed list of secret member names.
bool IsSecretMember(std::string_view name) {
  for (auto m : kSecretMembers)
    if (m == name) return true;
  return false;
}

SecretBox::SecretBox(std::string_view serverSecret) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // outLen carries the wanted length in (32) and the written length out; any other written length
  // counts as failure.
  size_t outLen = key_.size();
  // An empty salt is HKDF's zero salt; the label keeps this key apart from
  // any other use of the same secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(serverSecret.data()),
                                 static_cast<int>(serverSecret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kKeyLabel.data()),
                                  static_cast<int>(kKeyLabel.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), key_.data(), &outLen) <= 0 || outLen != key_.size())
    throw std::runtime_error("derive channel secret key failed");
}

// Wipes the derived key so it does not stay behind in freed memory.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string SecretBox::Seal(std::string_view plain, std::string_view label) const {
  // One buffer laid out as nonce | ciphertext | tag; GCM ciphertext is as long as the plain text,
  // so 10 plain bytes make 12 + 10 + 16 = 38 bytes, 52 base64 characters and 59 with the prefix.
  std::string buf(kNonceLen + plain.size() + kTagLen, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(buf.data());
  // A fresh nonce per call means two seals of one value differ, so a sealed text cannot be
  // recognised by sealing again and comparing.
  if (RAND_bytes(raw, kNonceLen) != 1) throw std::runtime_error("seal secret: no random nonce");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The first update, with a null output, feeds the label as authenticated data so the tag binds
  // the text to that member; the second encrypts after the nonce; Final adds no bytes in GCM, and
  // the tag fills the last 16.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), raw) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), raw + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), raw + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, raw + kNonceLen + plain.size()) != 1)
    throw std::runtime_error("seal secret failed");
  std::string out(kPrefix);
  out += base64Encode(raw, buf.size());
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

std::optional<std::string> SecretBox::Open(std::string_view sealed, std::string_view label) const {
  // Texts without the prefix, with bad base64, or too short for nonce and tag give nullopt before
  // any cipher work.
  if (!IsSealed(sealed)) return std::nullopt;
  auto bytes = base64Decode(sealed.substr(kPrefix.size()));
  if (!bytes || bytes->size() < kNonceLen + kTagLen) return std::nullopt;
  auto* raw = reinterpret_cast<unsigned char*>(bytes->data());
  const size_t ctLen = bytes->size() - kNonceLen - kTagLen;
  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // Mirrors Seal: nonce from the front, label as authenticated data, then the ciphertext; the tag
  // must be set before Final, which fails when the key, label or any byte does not match.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), raw) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, raw + kNonceLen, static_cast<int>(ctLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, raw + kNonceLen + ctLen) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  if (!ok) {
    // Bytes decrypted before a failed tag check are wiped, not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

std::string SecretBox::SealConfig(std::string_view incoming, std::string_view stored) const {
  // The result is built from the incoming members only, so a member missing from incoming is gone
  // even when stored had it.
  auto in = parseObject(incoming);
  if (!in) return std::string(incoming);
  auto before = parseObject(stored);
  models::Json out = models::Json::object();
  for (auto it = in->begin(); it != in->end(); ++it) {
    const std::string& name = it.key();
    if (!IsSecretMember(name) || !it->is_string()) {
      out[name] = *it;
      continue;
    }
    const auto& v = it->get_ref<const std::string&>();
    // The mask copies the stored member as it is, still sealed; when stored is not an object or
    // lacks the member, the member is left out.
    if (v == kSecretMask) {
      if (before && before->contains(name)) out[name] = (*before)[name];
    } else if (v.empty() || Open(v, name)) {
      // Clients only ever see the mask, so a text that opens here was sealed
      // by this server; anything else, even with the prefix, is a new value.
      out[name] = v;
    } else {
      // The member name is the label, so a value sealed as bot_token does not open when moved into
      // smtp_pass.
      out[name] = Seal(v, name);
    }
  }
  return models::Dump(out);
}

std::string SecretBox::OpenConfig(std::string_view stored) const {
  auto j = parseObject(stored);
  if (!j) return std::string(stored);
  bool changed = false;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Only string secret members that carry the prefix are opened; values stored before sealing
    // stay as they are.
    if (!IsSecretMember(it.key()) || !it->is_string()) continue;
    const auto& v = it->get_ref<const std::string&>();
    if (!IsSealed(v)) continue;
    auto plain = Open(v, it.key());
    // One member that fails to open stops the whole config, so no channel is used with a missing
    // secret.
    if (!plain)
      throw std::runtime_error("stored " + it.key() +
                               " cannot be decrypted (the server secret changed?): save the channel "
                               "again with the secret");
    *it = std::move(*plain);
    changed = true;
  }
  // With nothing opened the stored text comes back byte for byte, not re-serialised.
  return changed ? models::Dump(*j) : std::string(stored);
}

std::string MaskConfig(std::string_view stored) {
  auto j = parseObject(stored);
  if (!j) return std::string(stored);
  bool changed = false;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Null and empty secrets stay, so clients can tell unset from set; every other value, a
    // non-string one too, becomes the mask.
    if (!IsSecretMember(it.key()) || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    *it = std::string(kSecretMask);
    changed = true;
  }
  return changed ? models::Dump(*j) : std::string(stored);
}

}  // namespace alerts
