// The mDNS publisher: follows the flock's name, the service address and the routes table, keeps
// a responder publishing what they give, and reports for the guest agent whether the flock's
// name is out and whether another appliance answers the appliance's name.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "reverse-proxy/mdns_server.h"
#include "reverse-proxy/mdns_world.h"
#include "reverse-proxy/route_reloader.h"

namespace pelmor::reverseproxy {

// The household interfaces that exist, in order; none is an error.
base::Result<std::vector<std::string>> mdnsIfaces();

// How the LAN is asked for a name's address (askLAN in the program).
using AskFunc = std::function<std::string(const base::Context&, const std::vector<std::string>&,
                                          const std::string&)>;

class MdnsResponder {
 public:
  MdnsResponder(std::vector<std::string> ifaces, AskFunc ask, base::Logf log);
  // Stops the responder without goodbyes; close() says them.
  ~MdnsResponder();

  // Publishes `world`: an equal world changes nothing; a failed open keeps the old responder.
  base::Status set(const MdnsWorld& world);
  // The other appliance's address for `world` (asked for one second), or empty.
  std::string otherPelmor(const MdnsWorld& world);
  // A responder for `world`; a service that cannot be registered is logged and left out.
  base::Result<std::unique_ptr<MdnsServer>> open(const MdnsWorld& world);
  // Rejoins and announces to a household interface that was re-created.
  void refresh();
  // Goodbyes for everything published, and silence from then on: later worlds are not set.
  void close();

  std::vector<std::string> published();
  std::string otherHeard();
  MdnsWorld world();

 private:
  const std::vector<std::string> ifaces_;
  AskFunc ask_;
  base::Logf log_;
  base::ChangeLog announce_failures_;
  std::mutex mu_;
  std::unique_ptr<MdnsServer> conn_;
  MdnsWorld cur_;
  std::string other_;
  bool closed_ = false;
};

// Where the publisher reads and reports.
struct MdnsFiles {
  std::string mdns_env = "/run/pelmor/mdns.env";
  std::string vip_live = "/run/pelmor/vip.live";
  std::string vip_env = "/run/pelmor/vip.env";
  std::string published = "/run/pelmor/mdns.published";
  std::string other = "/run/pelmor/mdns.other";
};

// Writes `content` to `path` (0644, replaced whole) or, when it is absent, removes the file; does
// nothing when the file was left that way by the last call for the path.
class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)) {}
  base::Status Put(const std::optional<std::string>& content, std::string_view what);

 private:
  const std::string path_;
  bool known_ = false;
  std::optional<std::string> last_;
};

// The flock's name and a line feed while the flock's .local name is published, else no file.
base::Status writePublished(ReportFile& file, const std::string& flock,
                            const std::vector<std::string>& published);
// The other appliance's address and a line feed while one is known, else no file.
base::Status writeOther(ReportFile& file, const std::string& other);

// The two reports of one publisher.
struct MdnsReports {
  explicit MdnsReports(const MdnsFiles& files) : published(files.published), other(files.other) {}
  ReportFile published, other;
};

// One pass: read the flock's name, the service address and the routes table, publish the world
// they give, look at the interfaces again and write the reports.
base::Status mdnsPass(MdnsResponder& responder, RouteReloader& routes, const MdnsFiles& files,
                      MdnsReports& reports);

// One pass at once and then one every `every` (2 s) in a task of `tasks` until `ctx` ends. A
// failing pass, the first included, is logged as "reverse-proxy: mdns: ..." and tried again.
void serveMDNS(const base::Context& ctx, MdnsResponder& responder, RouteReloader& routes,
               base::TaskGroup& tasks, base::Logf log, MdnsFiles files = {},
               base::Duration every = std::chrono::seconds(2));

}  // namespace pelmor::reverseproxy
