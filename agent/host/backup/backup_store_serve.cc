// Starting the backup store on the private link, and the addresses the guest is handed.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "agent/host/backup/backup_store.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/http/server.h"
#include "base/quote.h"

namespace pelmor::host {
namespace {

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The store has no time limit but the header's: a backup's upload or a restore's download may
// pause for as long as the guest's disk or network does.
constexpr base::Duration kNoLimit = std::chrono::hours(24 * 365);

}  // namespace

base::Result<std::string> MintBackupStoreSecret() {
  base::Result<std::string> bytes = crypto::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return crypto::HexEncode(*bytes);
}

std::string BackupStoreURL(std::string_view host_address, std::string_view secret, bool candidate) {
  return fmt::format("http://{}:{}@{}/{}", kBackupStoreUser, secret,
                     joinHostPort(host_address, kBackupStorePort), candidate ? "candidate/" : "");
}

void ServeBackupStore(const base::Context& ctx, std::function<std::string()> folder,
                      std::function<std::string()> candidate, std::string host_address,
                      std::string guest_address, std::string secret, const base::Logf& log) {
  if (host_address.empty() || guest_address.empty()) return;
  const std::string address = joinHostPort(host_address, kBackupStorePort);

  BackupStore store{.folder = std::move(folder),
                    .candidate = std::move(candidate),
                    .client = std::move(guest_address),
                    .secret = std::move(secret),
                    .own = [](const RepositoryDir& dir, int fd, const std::string& path) {
                      return dir.OwnLikeFolder(fd, path);
                    }};
  http::ServerOptions options{.threads = 2,
                              .read_header_timeout = std::chrono::seconds(30),
                              .idle_timeout = kNoLimit,
                              .io_timeout = kNoLimit,
                              // At the agent's end every connection closes at once.
                              .shutdown_timeout = base::Duration::zero(),
                              .max_body_bytes = -1};
  std::unique_ptr<http::Server> server;
  // Told again when the reason changes: an address that appears but whose port another program
  // holds would otherwise leave the guest talking to that program in silence.
  std::string told;
  while (true) {
    server = std::make_unique<http::Server>(
        [&store](http::Request& request) { return store.ServeHTTP(request); }, options);
    base::Result<std::string> bound = server->ListenTCP(address);
    if (bound) break;
    if (std::string why = bound.error().message(); why != told) {
      log("backup store: listen: {} (retrying until the private link is up)", why);
      told = std::move(why);
    }
    if (!ctx.WaitFor(std::chrono::seconds(5))) return;
  }
  log("backup store: serving {} to {} on {}", base::Quote(store.folder ? store.folder() : ""),
      store.client, address);
  base::Status served = server->Serve(ctx);
  if (!served && !ctx.Done()) log("backup store: {}", served.error());
}

}  // namespace pelmor::host
