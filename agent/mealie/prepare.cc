/*
 * Lays out the settings of the one app it knows as separate files. Prepare makes and closes the
 * folder, gets the secret from internal::secret, joins it to fixedSettings and passes the lot to
 * InstallFiles. The installed secret file is also the secret's only store here: each run reads
 * what the last one wrote, so the value stays the same between runs.
 */
#include "agent/mealie/prepare.h"

#include <map>

#include "agent/apps/install_file.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/strings.h"
#include "shared/routes/hostname.h"

namespace pelmor::mealie {
namespace {

constexpr char kApp[] = "mealie";
constexpr char kOwner[] = "911:911";
constexpr size_t kSecretBytes = 32;
constexpr apps::InstallTexts kTexts{.area = kApp, .move_word = "mv"};

// The settings that never change; the secret joins them at each preparation.
std::map<std::string, std::string> fixedSettings() {
  return {
      {"ALLOW_PASSWORD_LOGIN", "false"},
      {"REVERSE_PROXY_AUTH_ENABLED", "true"},
      {"REVERSE_PROXY_AUTH_SIGNUP_ENABLED", "true"},
      {"BASE_URL", "http://" + routes::BareHostName(kApp)},
  };
}

}  // namespace

std::string SettingsDir(const apps::AdapterFolders& folders) {
  return folders.run + "/mealie/settings";
}

namespace internal {

base::Result<std::string> secret(apps::Executor& executor, const apps::AdapterFolders& folders) {
  base::Result<std::string> stored = executor.ReadFile(SettingsDir(folders) + "/" + kSecretSetting);
  if (stored) {
    const std::string_view trimmed = base::TrimSpace(*stored);
    // 32 random bytes make 64 hexadecimal characters. Only the length is checked, so 64 characters
    // of another kind are kept too. A file that cannot be read counts as no secret.
    if (trimmed.size() == 2 * kSecretBytes) return std::string(trimmed);
  }
  base::Result<std::string> random = crypto::RandomBytes(kSecretBytes);
  if (!random) return base::Fail(base::Wrapf(random.error(), "mealie: mint the secret"));
  return crypto::HexEncode(*random);
}

}  // namespace internal

base::Status Prepare(const base::Context& ctx, apps::Executor& executor,
                     const manifest::Manifest& m, const apps::AdapterFolders& folders) {
  if (m.name != kApp) return {};
  const std::string dir = SettingsDir(folders);
  if (base::RunResult made = executor.Run(ctx, "mkdir", {"-p", dir}); !made.ok()) {
    return base::Fail(base::Wrapf(made.status.error(), "mealie: {}", dir));
  }
  // Mealie's own before anything goes in: inside the container no other user can list it.
  for (auto [command, argument] : {std::pair{"chown", kOwner}, std::pair{"chmod", "0500"}}) {
    // Mode 0500 denies writing even to the owner, so the executor needs rights that override it,
    // as root has, to add files afterwards.
    base::RunResult done = executor.Run(ctx, command, {argument, dir});
    if (!done.ok())
      return base::Fail(apps::CommandError(kApp, std::string(command) + " " + dir, done));
  }
  base::Result<std::string> shared = internal::secret(executor, folders);
  if (!shared) return base::Fail(shared.error());
  std::map<std::string, std::string> settings = fixedSettings();
  settings[kSecretSetting] = *shared;
  std::vector<apps::FileInstall> files;
  // std::map iterates in key order, so ALLOW_PASSWORD_LOGIN is installed first and BASE_URL
  // second, wherever the secret was inserted. The tests rely on this order.
  for (const auto& [name, value] : settings) {
    files.push_back({.path = dir + "/" + name, .mode = 0400, .owner = kOwner, .content = value});
  }
  return apps::InstallFiles(ctx, executor, kTexts, files);
}

}  // namespace pelmor::mealie
