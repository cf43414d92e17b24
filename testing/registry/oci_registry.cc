/*
 * Runs docker-registry in a background task and pushes images to it that buildah puts together
 * from local folders. Start writes the configuration, launches the server and polls it until it
 * answers, while Attach wraps a registry that already runs and has no task behind it. Commands
 * that connect to the registry go through In, which puts the network namespace's prefix in front.
 * The task shares the server's output and exit flag with other threads under the mutex, and the
 * destructor cancels it before waiting for it.
 */
#include "testing/registry/oci_registry.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "testing/free_port.h"

namespace pelmor::testing {

using namespace std::chrono_literals;

// With the namespace "guest", {"curl", "-sf"} becomes {"ip", "netns", "exec", "guest", "curl",
// "-sf"}; with an empty prefix the command stays as it is.
std::vector<std::string> OciRegistry::In(std::vector<std::string> argv) const {
  std::vector<std::string> full = prefix_;
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

namespace {

std::vector<std::string> netnsPrefix(const std::string& netns) {
  if (netns.empty()) return {};
  return {"ip", "netns", "exec", netns};
}

}  // namespace

std::unique_ptr<OciRegistry> OciRegistry::Attach(const std::string& netns, int port) {
  return std::unique_ptr<OciRegistry>(new OciRegistry(netnsPrefix(netns), port));
}

base::Result<std::unique_ptr<OciRegistry>> OciRegistry::Start(const base::Context& ctx,
                                                              const std::string& dir,
                                                              const std::string& netns) {
  std::vector<std::string> prefix = netnsPrefix(netns);
  // Inside another namespace a port free here is just as likely free there.
  auto port = FreeLoopbackPort();
  if (!port) return base::Fail(port.error());
  std::error_code ec;
  std::filesystem::create_directories(dir + "/storage", ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "mkdir", dir));
  const std::string config = dir + "/config.yml";
  std::ofstream(config) << fmt::format(
      "version: 0.1\n"
      "log:\n  level: warn\n"
      "storage:\n  filesystem:\n    rootdirectory: {}/storage\n  delete:\n    enabled: true\n"
      "http:\n  addr: 127.0.0.1:{}\n",
      dir, *port);

  std::unique_ptr<OciRegistry> registry(new OciRegistry(prefix, *port));
  // The server gets a context of its own rather than `ctx`, so it keeps running after the caller's
  // start deadline; stop_ is what ends it.
  auto [serve_ctx, stop] = base::WithCancel(base::Context::Background());
  registry->stop_ = stop;
  // The task keeps a plain pointer. The object stays at its heap address when the unique_ptr moves
  // to the caller, and its destructor waits for the task, so the pointer stays valid.
  OciRegistry* self = registry.get();
  registry->server_.Go([self, serve_ctx = serve_ctx, config] {
    base::RunResult result = base::Run(serve_ctx, self->In({"docker-registry", "serve", config}));
    std::lock_guard lock(self->mutex_);
    self->log_ = result.output;
    self->exited_ = true;
  });

  const std::string probe = fmt::format("http://127.0.0.1:{}/v2/", *port);
  while (true) {
    base::RunResult answered =
        base::Run(ctx, registry->In({"curl", "-sf", "--max-time", "2", probe}));
    if (answered.ok()) return registry;
    {
      std::lock_guard lock(registry->mutex_);
      // A server that dies at once, say because its port was taken in the meantime, is reported
      // here with its output instead of being polled until `ctx` ends. The lock's block closes
      // before the wait below, so the task can record an exit meanwhile.
      if (registry->exited_) {
        return base::Fail(base::Errorf("docker-registry exited at its start: {}",
                                       base::TrimSpace(registry->log_)));
      }
    }
    if (!ctx.WaitFor(100ms)) {
      return base::Fail(
          base::Wrapf(ctx.Cause().error(), "docker-registry never answered {}", probe));
    }
  }
}

OciRegistry::~OciRegistry() {
  // Cancelling comes first, since Wait would otherwise block for as long as the server runs. After
  // Attach, stop_ is empty and no task was started.
  if (stop_) stop_();
  server_.Wait();
}

std::string OciRegistry::Log() {
  std::lock_guard lock(mutex_);
  return log_;
}

base::Result<std::string> OciRegistry::PublishPinned(
    const base::Context& ctx, const std::string& rootfs, const std::string& name,
    const std::string& tag, const std::vector<std::string>& cmd, const std::string& host) {
  if (auto published = Publish(ctx, rootfs, name, tag, cmd); !published) return published;
  // The registry names the manifest it holds by its digest; asked for either manifest form, it
  // answers with the one pushed.
  const std::vector<std::string> head =
      In({"curl", "-sfI", "-H",
          "Accept: application/vnd.oci.image.manifest.v1+json, "
          "application/vnd.docker.distribution.manifest.v2+json",
          fmt::format("http://127.0.0.1:{}/v2/{}/manifests/{}", port_, name, tag)});
  auto headers = base::RunChecked(ctx, head);
  if (!headers) return base::Fail(headers.error());
  for (const std::string& line : base::SplitLines(*headers)) {
    const std::string_view key = "docker-content-digest:";
    // Header names may come in any case, so the line is lowered to match the key, and the length
    // check keeps std::equal inside the line. "Docker-Content-Digest: sha256:ab" leaves "
    // sha256:ab" after the key's 22 characters, and trimming drops the space.
    if (line.size() > key.size() &&
        std::equal(key.begin(), key.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return fmt::format("{}:{}/{}@{}", host, port_, name,
                         base::TrimSpace(std::string_view(line).substr(key.size())));
    }
  }
  return base::Fail(base::Errorf("no digest for {}:{} in: {}", name, tag, *headers));
}

base::Result<std::string> OciRegistry::Publish(const base::Context& ctx, const std::string& rootfs,
                                               const std::string& name, const std::string& tag,
                                               const std::vector<std::string>& cmd) {
  auto container = base::RunChecked(ctx, {"buildah", "from", "scratch"});
  if (!container) return base::Fail(base::Wrapf(container.error(), "buildah from scratch"));
  const std::string working(base::TrimSpace(*container));
  // The outcome is ignored so that the caller sees the error of the step that failed.
  auto remove = [&] { (void)base::Run(ctx, {"buildah", "rm", working}); };
  const std::string ref = fmt::format("127.0.0.1:{}/{}:{}", port_, name, tag);
  // The "/." copies what is in the folder rather than the folder itself. The command is passed as
  // a JSON array, which keeps an argument such as "hello from the registry" in one piece.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"buildah", "copy", working, rootfs + "/.", "/"},
           {"buildah", "config", "--cmd", base::EncodeJson(cmd).value(), working}}) {
    if (auto done = base::RunChecked(ctx, step); !done) {
      remove();
      return base::Fail(base::Wrapf(done.error(), "{}", base::Join(step, " ")));
    }
  }
  // The registry speaks plain HTTP on loopback.
  std::vector<std::string> commit =
      In({"buildah", "commit", "--rm", "--tls-verify=false", working, "docker://" + ref});
  if (auto done = base::RunChecked(ctx, commit); !done) {
    remove();
    return base::Fail(base::Wrapf(done.error(), "publish {}", ref));
  }
  return ref;
}

}  // namespace pelmor::testing
