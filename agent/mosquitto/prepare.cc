/*
 * Writes what the broker's container needs before it starts: its configuration, password file and
 * access list, then the devices' account for the dashboard. All the texts are built before the
 * first of them is installed, so a failed rendering or minting leaves the installed files as they
 * were. The stored credentials link the two halves, as both the password file and the dashboard's
 * copy come from the same record.
 */
#include "agent/mosquitto/prepare.h"

#include "agent/apps/install_file.h"
#include "agent/mosquitto/config.h"
#include "agent/mosquitto/credentials.h"

namespace pelmor::mosquitto {
namespace {

// Both the manifest name that Prepare answers to and the area handed to the installer.
constexpr char kArea[] = "mosquitto";
constexpr apps::InstallTexts kTexts{.area = kArea};

// The devices' account, for the broker's card on the dashboard.
base::Status shareDevicesCredential(const base::Context& ctx, apps::Executor& executor,
                                    const Credentials& credentials,
                                    const apps::AdapterFolders& folders) {
  base::Result<std::string> text =
      base::EncodeJson(ClientCredential{.username = kDevicesUser, .password = credentials.devices});
  if (!text) return base::Fail(text.error());
  const apps::FileInstall file{
      .path = folders.run + "/dashboard/broker.json", .mode = 0600, .content = *text};
  return apps::InstallFiles(ctx, executor, kTexts, {&file, 1});
}

}  // namespace

base::Status Prepare(const base::Context& ctx, apps::Executor& executor,
                     const manifest::Manifest& m, const apps::AdapterFolders& folders) {
  // Another app's manifest is a success with nothing written.
  if (m.name != kArea) return {};
  const std::string dir = folders.run + "/mosquitto";
  // -p accepts a folder that is already there, so a repeated call passes.
  if (base::RunResult made = executor.Run(ctx, "mkdir", {"-p", dir}); !made.ok()) {
    return base::Fail(base::Wrapf(made.status.error(), "mosquitto: {}", dir));
  }
  base::Result<std::string> conf = internal::renderConf(internal::confSource(), m);
  if (!conf) return base::Fail(conf.error());
  base::Result<Credentials> credentials = EnsureCredentials(executor, folders);
  if (!credentials) return base::Fail(credentials.error());
  base::Result<std::string> passwd = internal::passwdFile(*credentials);
  if (!passwd) return base::Fail(base::Wrapf(passwd.error(), "mosquitto: salt the password file"));

  // The configuration holds no secret and may be read by all. The other two are readable by their
  // owner alone, which must be the broker's user, as it opens them without root's rights.
  const apps::FileInstall files[] = {
      {.path = dir + "/mosquitto.conf", .mode = 0644, .content = *conf},
      {.path = dir + "/passwd", .mode = 0400, .owner = kBrokerOwner, .content = *passwd},
      {.path = dir + "/acl", .mode = 0400, .owner = kBrokerOwner, .content = internal::aclFile()},
  };
  if (base::Status installed = apps::InstallFiles(ctx, executor, kTexts, files); !installed) {
    return installed;
  }
  // Comes last, so the dashboard gets a new password only after the broker's password file is in
  // place.
  return shareDevicesCredential(ctx, executor, *credentials, folders);
}

}  // namespace pelmor::mosquitto
