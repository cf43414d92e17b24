// The update transaction: one run moves this machine's host bundle to the release a target
// names, or leaves it alone, and ends on the new release committed or the previous one put back.
// It runs in its own short-lived process and stops the agent around the swap, so it never
// replaces a running program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/install/fetcher.h"
#include "agent/selfupdate/layout.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/time.h"

namespace pelmor::install {

inline constexpr base::Duration kStopPatience = std::chrono::minutes(30);
inline constexpr int kRevertTries = 4;

// The artifacts the run knows.
inline constexpr std::string_view kKeyringArtifact = "keyring.pem";
inline constexpr std::string_view kNetWrapArtifact = "pelmor-net-wrap";
inline constexpr std::string_view kTrayArtifact = "pelmor-tray.exe";
inline constexpr std::string_view kGuestBundle = "guest-bundle.tar.zst";
inline constexpr std::string_view kQEMUBundle = "qemu-bundle-windows.tar.zst";

struct Update {
  Fetcher fetcher;
  selfupdate::Layout layout;
  // The release keyring file of this machine, replaced when a release ships its own.
  std::string keyring;
  base::Logf logf;
  std::function<base::Status(const base::Context&, base::Duration patience)> stop;
  std::function<base::Status(const base::Context&)> start;
  // Proves that a staged QEMU tree runs here.
  std::function<base::Status(const base::Context&, const std::string& tree)> smoke;
  // Proves that the candidate agent verifies its own release.
  std::function<base::Status(const base::Context&, const std::string& agent,
                             const std::string& folder, const std::string& keyring)>
      self_test;
  // Optional: true when the operator stopped the agent, which defers the update.
  std::function<base::Result<bool>(const base::Context&)> stopped;
  // Runs tar; the system's when null.
  base::CommandRunner* runner = nullptr;
  base::Duration revert_pause = std::chrono::seconds(1);

  // The result line: the decision's reason, "deferred: pelmor is stopped" or "updated to %s
  // (%s)". With an error nothing is committed and the error's text is the line.
  base::Result<std::string> Run(const base::Context& ctx, std::string_view target) const;

 private:
  // What a run fetched and will stage; empty paths were not fetched.
  struct Staged {
    std::string agent, keyring, net_wrap, tray, qemu_tree, guest_tree;
    std::vector<std::string> words() const;
  };
  base::Status reconcile(const base::Context& ctx) const;
  base::Status revert(const base::Context& ctx, const std::string& release,
                      const base::Error& cause) const;
  std::pair<std::vector<std::string>, base::Status> revertLayout(const base::Context& ctx) const;
  void discard() const;
  std::optional<Manifest> installed() const;
  base::Result<std::string> runStaged(const base::Context& ctx, const std::string& scratch,
                                      const FetchedManifest& offered, const Manifest* have) const;
  base::Status fetchKnown(const base::Context& ctx, const std::string& scratch,
                          const Manifest& want, const Manifest* have, Staged& staged) const;
  base::Status stageAll(const Staged& staged, const std::string& manifest_bytes) const;
  base::Status extractTree(const base::Context& ctx, const std::string& tar,
                           const std::string& dest) const;
  base::Status layKeyring(const std::string& bytes) const;
};

namespace internal {
// The bytes of a release's keyring file, refused unless it holds at least one key.
base::Result<std::string> releaseKeyring(const std::string& path);
}  // namespace internal

}  // namespace pelmor::install
