// The internal commands that drive the release machinery from outside the daemon: one update
// transaction of this machine, a release fetched and verified into a folder, and the check that
// a folder's agent is the one its signed manifest names. They fill the transaction's hooks with
// this machine's services, its smoke test and the candidate's own self-check.
#pragma once

#include <cstdint>
#include <string>

#include "agent/host/core/config.h"
#include "agent/host/service/node_services.h"
#include "agent/selfupdate/keyring.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

// -update: the result line, or the error (its text prefixed "could not reach the channel: " when
// the channel was out of reach).
base::Result<std::string> runUpdate(const base::Context& ctx, std::string_view target,
                                    const base::Logf& logf);
// -fetch-install: the release PELMOR_RELEASE names ("stable") into `destination`.
base::Status runFetchInstall(const base::Context& ctx, const std::string& destination,
                             const base::Logf& logf);
// -verify-agent.
base::Status runVerifyAgent(const std::string& folder);

namespace internal {

struct keyringFile {
  selfupdate::Keyring keyring;
  std::string path;
};
// The keyring PELMOR_KEYRING names.
base::Result<keyringFile> readKeyring();

// The last `n` lines the file gained past `offset` (the whole file when it is shorter, as after
// a rotation), trimmed and joined by " | ".
std::string logTail(const std::string& path, int64_t offset, int n);

// The transaction's hooks over this machine's services.
base::Status updateStop(const base::Context& ctx, NodeServices& services, base::Duration patience,
                        const base::Logf& logf);
base::Status updateStart(const base::Context& ctx, NodeServices& services, const base::Logf& logf);
// Runs the staged agent with --verify-agent on its folder, PELMOR_KEYRING set to `keyring`.
base::Status selfTest(const base::Context& ctx, const std::string& agent, const std::string& folder,
                      const std::string& keyring);

}  // namespace internal
}  // namespace pelmor::host
