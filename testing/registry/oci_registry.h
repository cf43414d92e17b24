// A local OCI registry for app images: Debian's docker-registry on a loopback port, filled with
// images built from local files by buildah, so that app installs pull from a real registry
// without any network beyond loopback.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/task_group.h"

namespace pelmor::testing {

class OciRegistry {
 public:
  // Starts docker-registry with its storage under `dir`, listening on 127.0.0.1 inside the
  // network namespace `netns` (this process's own when empty), and returns once it answers.
  static base::Result<std::unique_ptr<OciRegistry>> Start(const base::Context& ctx,
                                                          const std::string& dir,
                                                          const std::string& netns = "");
  // A registry someone else runs, listening on `port` of 127.0.0.1 inside the network namespace
  // `netns` (this process's own when empty): Publish pushes to it, and nothing stops it.
  static std::unique_ptr<OciRegistry> Attach(const std::string& netns, int port);
  // Stops the registry (one this started).
  ~OciRegistry();
  OciRegistry(const OciRegistry&) = delete;
  OciRegistry& operator=(const OciRegistry&) = delete;

  int port() const { return port_; }
  // What the registry printed so far, for a failing test's message.
  std::string Log();

  // Builds an image from the files under `rootfs` (its whole tree becomes the image's root) with
  // `cmd` as its command, pushes it as `name`:`tag` and returns "127.0.0.1:<port>/name:tag".
  base::Result<std::string> Publish(const base::Context& ctx, const std::string& rootfs,
                                    const std::string& name, const std::string& tag,
                                    const std::vector<std::string>& cmd);
  // As Publish, answering the image pinned by its manifest's digest as the guest reaches the
  // registry: "<host>:<port>/name@sha256:...".
  base::Result<std::string> PublishPinned(const base::Context& ctx, const std::string& rootfs,
                                          const std::string& name, const std::string& tag,
                                          const std::vector<std::string>& cmd,
                                          const std::string& host);

 private:
  OciRegistry(std::vector<std::string> prefix, int port)
      : prefix_(std::move(prefix)), port_(port) {}
  // `argv` inside the registry's network namespace.
  std::vector<std::string> In(std::vector<std::string> argv) const;

  std::vector<std::string> prefix_;
  int port_;
  base::CancelFunc stop_;
  base::TaskGroup server_;
  std::mutex mutex_;
  std::string log_;
  bool exited_ = false;
};

}  // namespace pelmor::testing
