// The client's app and image verbs.
#include "agent/guestagent/client/client.h"
#include "agent/guestagent/client/client_payloads.h"

namespace pelmor::guestagent {

using guestfirmware::kNone;

// Each entry of files maps a unit's file name to its text, as "app.container" to "[Container]\n".
// BringUp passes an empty stale list, and the payload then has no "stale" key at all.
base::Status Client::AppRender(const base::Context& ctx,
                               const std::map<std::string, std::string>& files,
                               const std::vector<std::string>& stale) {
  return conn_.Call(ctx, "app.render", AppRenderRequest{files, stale});
}

// The request is filled by position and three of its fields are strings, so swapping two of them
// still compiles and sends the wrong values. Keep the order name, data_dir, subdirs, manifest.
base::Status Client::AppProvision(const base::Context& ctx, std::string_view name,
                                  std::string_view data_dir,
                                  const std::vector<std::string>& subdirs,
                                  std::string_view manifest) {
  return conn_.Call(ctx, "app.provision",
                    AppProvisionRequest{std::string(name), std::string(data_dir), subdirs,
                                        std::string(manifest)});
}

// BringUp calls this once per image, after AppRender has succeeded, and adds the unit's name to an
// error itself.
base::Status Client::AppWarm(const base::Context& ctx, std::string_view unit,
                             std::string_view ref) {
  return conn_.Call(ctx, "app.warm", AppWarmRequest{std::string(unit), std::string(ref)});
}

// image.ensure and image.remove name no unit: the guest looks the image up by its reference.
base::Status Client::EnsureImage(const base::Context& ctx, std::string_view ref) {
  // Reuses the record of app.warm with its unit empty, so a change to that record reaches three
  // verbs.
  return conn_.Call(ctx, "image.ensure", AppWarmRequest{"", std::string(ref)});
}

base::Result<bool> Client::RemoveImage(const base::Context& ctx, std::string_view ref) {
  base::Result<ImageRemoveReply> reply =
      Ask<ImageRemoveReply>(ctx, "image.remove", AppWarmRequest{"", std::string(ref)});
  // The error has to be moved into a new Result, because this method returns a bool and not the
  // guest's reply record.
  if (!reply) return base::Fail(reply.error());
  // The value is the reply's kept field: a caller must not read true as "removed".
  return reply->kept;
}

// Takes what AppProvision takes plus a rollback string, which goes last in the request. AppCommit
// and AppDiscard carry nothing but the name, so the same name has to be passed to them.
base::Status Client::AppStage(const base::Context& ctx, std::string_view name,
                              std::string_view data_dir, const std::vector<std::string>& subdirs,
                              std::string_view manifest, std::string_view rollback) {
  return conn_.Call(ctx, "app.stage",
                    AppStageRequest{std::string(name), std::string(data_dir), subdirs,
                                    std::string(manifest), std::string(rollback)});
}

base::Status Client::AppCommit(const base::Context& ctx, std::string_view name) {
  return conn_.Call(ctx, "app.commit", NameRequest{std::string(name)});
}

base::Status Client::AppDiscard(const base::Context& ctx, std::string_view name) {
  return conn_.Call(ctx, "app.discard", NameRequest{std::string(name)});
}

base::Result<std::vector<PendingInstall>> Client::AppPending(const base::Context& ctx) {
  return Ask<std::vector<PendingInstall>>(ctx, "app.pending", kNone);
}

base::Result<std::vector<std::string>> Client::AppConverge(const base::Context& ctx,
                                                           std::string_view live) {
  return Ask<std::vector<std::string>>(ctx, "app.converge", AppConvergeRequest{std::string(live)});
}

// The time comes from the caller and is passed on as given; the client's own clock is not read
// here.
base::Status Client::AppUninstall(const base::Context& ctx, std::string_view app, bool keep,
                                  base::Time at) {
  return conn_.Call(ctx, "app.uninstall", AppUninstallRequest{std::string(app), keep, at});
}

base::Status Client::AppReinstate(const base::Context& ctx, std::string_view app,
                                  std::string_view member) {
  return conn_.Call(ctx, "app.reinstate",
                    AppReinstateRequest{std::string(app), std::string(member)});
}

base::Result<std::string> Client::AppInstalled(const base::Context& ctx, std::string_view name) {
  return Ask<std::string>(ctx, "app.installed", AppInstalledRequest{std::string(name)});
}

base::Result<std::vector<std::string>> Client::AppList(const base::Context& ctx) {
  return Ask<std::vector<std::string>>(ctx, "app.list", kNone);
}

base::Status Client::AppStart(const base::Context& ctx, std::string_view unit) {
  return conn_.Call(ctx, "app.start", UnitRequest{std::string(unit)});
}

base::Status Client::AppStop(const base::Context& ctx, std::string_view unit) {
  return conn_.Call(ctx, "app.stop", UnitRequest{std::string(unit)});
}

// There are three outcomes: an error when the call fails, otherwise true or false from the guest.
// Testing the Result alone tells only that the guest answered, so the value has to be read as
// well.
base::Result<bool> Client::AppActive(const base::Context& ctx, std::string_view unit) {
  return Ask<bool>(ctx, "app.active", UnitRequest{std::string(unit)});
}

base::Result<bool> Client::AppHealth(const base::Context& ctx, std::string_view url) {
  return Ask<bool>(ctx, "app.health", HealthRequest{std::string(url)});
}

// Asks by app and returns a string, whereas AppHealth asks by URL and returns a bool.
base::Result<std::string> Client::AppHealthOf(const base::Context& ctx, std::string_view app) {
  return Ask<std::string>(ctx, "app.health.state", AppRequest{std::string(app)});
}

// Shares its verb with AppPulled; the last field tells the two apart, and false here means that
// the pull is not over.
base::Status Client::AppPulling(const base::Context& ctx, std::string_view app, int64_t size,
                                int64_t installed_size) {
  return conn_.Call(ctx, "app.pulling",
                    AppPullingRequest{std::string(app), size, installed_size, false});
}

// Ends what AppPulling reported. After {"x", 10, 20, false} this sends {"x", 0, 0, true}: the
// zeros merely fill the size fields and are not measured sizes.
base::Status Client::AppPulled(const base::Context& ctx, std::string_view app) {
  return conn_.Call(ctx, "app.pulling", AppPullingRequest{std::string(app), 0, 0, true});
}

base::Status Client::EmptyCache(const base::Context& ctx, std::string_view app) {
  return conn_.Call(ctx, "cache.empty", AppRequest{std::string(app)});
}

base::Result<dashboard::AppUsage> Client::Usage(const base::Context& ctx, std::string_view app) {
  return Ask<dashboard::AppUsage>(ctx, "storage.usage", AppRequest{std::string(app)});
}

}  // namespace pelmor::guestagent
