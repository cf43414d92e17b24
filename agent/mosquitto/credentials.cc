/*
 * Keeps the broker's passwords in one JSON record and turns them into the texts that the broker
 * and its clients read. EnsureCredentials repairs the record and stores it before handing it out,
 * so a password it returns can be read again later. ReadCredentials never repairs, and fails where
 * no record has been written yet. The password file is derived from the credentials with new salts
 * each time, while the access list is fixed text that names the same three accounts.
 */
#include "agent/mosquitto/credentials.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"

namespace pelmor::mosquitto {
namespace {

// 16 random bytes make a password of 32 hexadecimal characters.
constexpr size_t kPasswordBytes = 16;
constexpr size_t kSaltBytes = 12;
constexpr size_t kHashBytes = 64;
// Used for the hash and also written into each line; if the two differed, the broker would compute
// another hash and refuse every password.
constexpr int kRounds = 101;

// A missing password is empty and fails on its length; an upper-case digit fails too, since minted
// passwords are lower-case.
bool wellFormed(std::string_view password) {
  if (password.size() != 2 * kPasswordBytes) return false;
  for (char c : password) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Only ever sets `minted`, so one flag gathers the result of several calls. On failure the
// password stays as it was.
base::Status mintIfBad(std::string& password, bool& minted) {
  if (wellFormed(password)) return {};
  base::Result<std::string> random = crypto::RandomBytes(kPasswordBytes);
  if (!random) return base::Fail(random.error());
  password = crypto::HexEncode(*random);
  minted = true;
  return {};
}

}  // namespace

std::string CredentialsPath(const apps::AdapterFolders& folders) {
  return folders.state + "/.mosquitto.json";
}

base::Result<Credentials> ReadCredentials(apps::Executor& executor,
                                          const apps::AdapterFolders& folders) {
  base::Result<std::string> text = executor.ReadFile(CredentialsPath(folders));
  if (!text) return base::Fail(text.error());
  return base::DecodeJson<Credentials>(*text);
}

base::Result<Credentials> EnsureCredentials(apps::Executor& executor,
                                            const apps::AdapterFolders& folders) {
  // An unreadable or damaged record is replaced; every good password in it is kept.
  Credentials credentials = ReadCredentials(executor, folders).value_or(Credentials{});
  bool minted = false;
  // Pointers, so that a new password lands in `credentials` itself.
  for (std::string* password :
       {&credentials.homeassistant, &credentials.devices, &credentials.probe}) {
    if (base::Status s = mintIfBad(*password, minted); !s) {
      return base::Fail(base::Wrapf(s.error(), "mosquitto: mint the broker's passwords"));
    }
  }
  // With every password good the record is not rewritten.
  if (!minted) return credentials;
  base::Result<std::string> text = base::EncodeJson(credentials);
  if (!text) return base::Fail(text.error());
  const std::string path = CredentialsPath(folders);
  // Stored before it is returned: a password handed out but not kept would be replaced by another
  // on the next call, and its clients would be locked out.
  if (base::Status kept = executor.ReplaceFile(path, *text, 0600); !kept) {
    return base::Fail(base::Wrapf(kept.error(), "mosquitto: keep {}", path));
  }
  return credentials;
}

base::Status ShareHomeAssistantCredential(const base::Context&, apps::Executor& executor,
                                          const apps::AdapterFolders& folders) {
  // Mints the record if need be, so this works whether or not the broker has been prepared before.
  base::Result<Credentials> credentials = EnsureCredentials(executor, folders);
  if (!credentials) return base::Fail(credentials.error());
  base::Result<std::string> text = base::EncodeJson(
      ClientCredential{.username = kHomeAssistantUser, .password = credentials->homeassistant});
  if (!text) return base::Fail(text.error());
  const std::string path = folders.run + "/home-assistant/mqtt.json";
  if (base::Status written = executor.ReplaceFile(path, *text, 0600); !written) {
    return base::Fail(base::Wrapf(written.error(), "mosquitto: write {}", path));
  }
  return {};
}

namespace internal {

// The hash covers the password's hexadecimal text, not the bytes it stands for, since that text is
// what a client sends. `salt` is raw bytes, encoded only for the line: 12 bytes become 16
// characters.
std::string passwdLine(std::string_view user, std::string_view password, std::string_view salt) {
  unsigned char hash[kHashBytes];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kRounds, EVP_sha512(), sizeof hash, hash);
  return fmt::format(
      "{}:$7${}${}${}", user, kRounds, base::kBase64Std.Encode(salt),
      base::kBase64Std.Encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash)));
}

// The new salts make the text differ on every call, even for unchanged passwords.
base::Result<std::string> passwdFile(const Credentials& credentials) {
  std::string text;
  for (auto [user, password] :
       {std::pair{kHomeAssistantUser, &credentials.homeassistant},
        std::pair{kDevicesUser, &credentials.devices}, std::pair{kProbeUser, &credentials.probe}}) {
    base::Result<std::string> salt = crypto::RandomBytes(kSaltBytes);
    if (!salt) return base::Fail(salt.error());
    text += passwdLine(user, *password, *salt) + "\n";
  }
  return text;
}

// A user line governs the topic lines up to the next user line, so their order matters. In MQTT a
// plain # does not match topics that begin with $, so the first two accounts do not get the $SYS
// tree.
std::string_view aclFile() {
  return R"(# Rendered by the Pelmor guest agent at every converge.
user homeassistant
topic readwrite #

user devices
topic readwrite #

user probe
topic readwrite pelmor/probe
topic read $SYS/#
)";
}

}  // namespace internal
}  // namespace pelmor::mosquitto
