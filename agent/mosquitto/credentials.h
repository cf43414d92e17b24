// The broker's three accounts: Home Assistant's, the household devices' and the probe's. Their
// passwords are minted once per flock into the flock's replicated state, outside every app area,
// so that every machine that serves the broker renders the same accounts and the files view never
// shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/apps/apps.h"
#include "agent/apps/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelmor::mosquitto {

inline constexpr std::int64_t kMQTTPort = 1883;
inline constexpr char kHomeAssistantUser[] = "homeassistant";
inline constexpr char kDevicesUser[] = "devices";
inline constexpr char kProbeUser[] = "probe";

// The passwords, 32 lower-case hexadecimal characters each (128 random bits).
struct Credentials {
  std::string homeassistant;
  std::string devices;
  std::string probe;
};
PELMOR_JSON_FIELDS(Credentials, (homeassistant, "homeassistant"), (devices, "devices"),
                   (probe, "probe"));

// One account as a client is handed it.
struct ClientCredential {
  std::string username;
  std::string password;
  std::int64_t port = kMQTTPort;
};
PELMOR_JSON_FIELDS(ClientCredential, (username, "username"), (password, "password"),
                   (port, "port"));

// state + "/.mosquitto.json".
std::string CredentialsPath(const apps::AdapterFolders& folders);

// The stored credentials; a password that is missing or malformed is minted afresh and the file
// rewritten (0600, durably), every good one kept, so devices that joined keep their account.
base::Result<Credentials> EnsureCredentials(apps::Executor& executor,
                                            const apps::AdapterFolders& folders);

// The stored credentials as they stand, for the probe: nothing is minted.
base::Result<Credentials> ReadCredentials(apps::Executor& executor,
                                          const apps::AdapterFolders& folders);

// Home Assistant's account for its broker step, at run + "/home-assistant/mqtt.json" (0600).
base::Status ShareHomeAssistantCredential(const base::Context& ctx, apps::Executor& executor,
                                          const apps::AdapterFolders& folders = {});

namespace internal {

// One line of the password file as mosquitto_passwd writes it: "user:$7$101$<salt>$<hash>",
// PBKDF2-HMAC-SHA512 over 101 rounds, a 12-byte salt and a 64-byte hash, both in base64.
std::string passwdLine(std::string_view user, std::string_view password, std::string_view salt);

// The password file for all three accounts, each with a fresh salt.
base::Result<std::string> passwdFile(const Credentials& credentials);

// The access list: Home Assistant and the devices use every topic; the probe only its own topic,
// and reads the broker's $SYS tree.
std::string_view aclFile();

}  // namespace internal
}  // namespace pelmor::mosquitto
