/*
 * Reads the devices' broker account from its file, checks it, and turns it into template values
 * for a page. ReadBrokerAccess keeps the last failure in app.broker_unread, under app.mu, to avoid
 * logging the same reason on each call.
 */
#include "dashboard/broker_access.h"

#include <kainjow/mustache.hpp>

#include "agent/mosquitto/credentials.h"
#include "base/json.h"
#include "base/read_file.h"

namespace pelmor::dashboard {
namespace {

base::Result<mosquitto::ClientCredential> readAccount(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  base::Result<mosquitto::ClientCredential> account =
      base::DecodeJson<mosquitto::ClientCredential>(*text);
  // A decoder's error may quote a character of the file, which may be the password's.
  if (!account) return base::Fail(base::Errorf("{} does not hold an account", path));
  // A file that parses may still lack a field or hold a port outside 1 to 65535; it then counts as
  // naming no account.
  if (account->username.empty() || account->password.empty() || account->port <= 0 ||
      account->port > 65535) {
    return base::Fail(base::Errorf("{} names no account", path));
  }
  return account;
}

}  // namespace

std::optional<BrokerAccess> ReadBrokerAccess(App& app) {
  base::Result<mosquitto::ClientCredential> account = readAccount(app.broker_path);
  const std::string why = account ? "" : account.error().message();
  {
    std::lock_guard lock(app.mu);
    if (why != app.broker_unread && !why.empty()) {
      app.log("dashboard: the broker's account for devices: {}", why);
    }
    // A successful read stores an empty reason, so the same failure is logged again if it comes
    // back later.
    app.broker_unread = why;
  }
  if (!account) return std::nullopt;
  return BrokerAccess{app.local_name, account->port, std::move(account->username),
                      std::move(account->password)};
}

PageData BrokerData(const BrokerAccess& access) {
  PageData d;
  d.set("Host", access.host);
  d.set("Port", std::to_string(access.port));
  d.set("Username", access.username);
  d.set("Password", access.password);
  return d;
}

}  // namespace pelmor::dashboard
