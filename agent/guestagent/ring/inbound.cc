#include "agent/guestagent/ring/inbound.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <semaphore>

#include "agent/guestagent/ring/start_member.h"
#include "base/listener.h"
#include "base/mkdir_all.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace pelmor::guestagent {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxRequest = 4096;
constexpr size_t kMinToken = 32;
constexpr auto kConnectionLimit = 30s;
// The request is one short line an app writes at once: a caller that has not written it by then
// gives its place to the next.
constexpr auto kRequestLimit = 2s;
// Connections served at once; more wait in the socket's backlog for a place.
constexpr std::ptrdiff_t kMostConnections = 8;
constexpr std::string_view kStarting = "app.starting";

bool sameInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The first JSON value within the first 4096 bytes, read until it is complete, the stream ends
// or the cap is reached.
base::Result<InboundRequest> readRequest(const base::Context& ctx, base::Connection& connection) {
  std::string buffer;
  char chunk[kMaxRequest];
  base::Result<InboundRequest> request = base::Fail(base::Error("empty request"));
  while (buffer.size() < kMaxRequest) {
    base::Result<size_t> n =
        connection.Read(ctx, std::span<char>(chunk, kMaxRequest - buffer.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    buffer.append(chunk, *n);
    request = base::DecodeFirstJson<InboundRequest>(buffer);
    // Only a value cut short is worth waiting for; anything else is already malformed.
    if (request || request.error().message() != "unexpected end of JSON input") return request;
  }
  return request;
}

}  // namespace

std::string InboundSocketPath(const internal::RingEnv& env) { return env.run_dir + "/agent.sock"; }

std::string InboundTokenPath(const internal::RingEnv& env, std::string_view app) {
  return env.run_dir + "/" + std::string(app) + "/inbound.token";
}

namespace internal {

std::optional<std::string> resolveCaller(Executor& executor, const RingEnv& env,
                                         std::string_view token) {
  if (token.size() < kMinToken) return std::nullopt;
  base::Result<std::vector<std::string>> names = executor.ListDir(env.run_dir);
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    base::Result<std::string> text = executor.ReadFile(InboundTokenPath(env, name));
    if (text && sameInConstantTime(base::TrimSpace(*text), token)) return name;
  }
  return std::nullopt;
}

}  // namespace internal

base::Status ServeInbound(const base::Context& ctx, Executor& executor,
                          const internal::RingEnv& env, base::Connection& connection) {
  std::string caller;
  auto reply = [&](std::string error, std::string detail = "") -> base::Status {
    InboundResponse response{std::move(error), std::move(detail)};
    base::Result<std::string> encoded = base::EncodeJson(response);
    if (!encoded) return base::Fail(encoded.error());
    if (base::Status written = connection.WriteAll(ctx, *encoded + "\n"); !written) {
      return written;
    }
    if (response.error.empty()) return {};
    return base::Fail(base::Errorf("inbound {}: {}", caller, response.error));
  };
  base::Result<InboundRequest> request = readRequest(ctx, connection);
  if (!request) return reply("malformed request");
  std::optional<std::string> app = internal::resolveCaller(executor, env, request->token);
  if (!app) return reply("unknown caller");
  caller = *app;
  if (request->verb != kStarting) {
    return reply(fmt::format("unknown verb {}", base::Quote(request->verb)));
  }
  base::Result<std::string> took = internal::startingMember(ctx, executor, env, caller, false);
  base::Status replied = took ? reply("", *took) : reply(took.error().message());
  internal::signalProxy(ctx, executor, env.log);
  return replied;
}

base::Status ListenInbound(const base::Context& ctx, Executor& executor,
                           const internal::RingEnv& env) {
  if (base::Status made = base::MkdirAll(env.run_dir, 0755); !made) {
    return base::Fail(base::Wrapf(made.error(), "inbound"));
  }
  const std::string path = InboundSocketPath(env);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "remove", path), "inbound: clear stale socket"));
  }
  base::Result<base::Listener> listener = base::Listener::ListenUnix(path);
  if (!listener) return base::Fail(base::Wrapf(listener.error(), "inbound: listen"));
  if (::chmod(path.c_str(), 0660) != 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "chmod", path), "inbound"));
  }
  // Each connection has a task of its own, so that one app that connects and stays silent holds
  // back no other app's start; the tasks are joined before the places they give back go.
  std::counting_semaphore<kMostConnections> places(kMostConnections);
  base::TaskGroup serving;
  for (;;) {
    while (!places.try_acquire_for(200ms)) {
      if (ctx.Done()) return {};
    }
    base::Result<base::Connection> connection = listener->Accept(ctx);
    if (!connection) {
      places.release();
      if (ctx.Done()) return {};
      return base::Fail(connection.error());
    }
    const auto accepted = std::chrono::steady_clock::now();
    connection->SetDeadline(accepted + kConnectionLimit);
    connection->SetReadDeadline(accepted + kRequestLimit);
    auto held = std::make_shared<base::Connection>(std::move(*connection));
    serving.Go([&ctx, &executor, &env, &places, held] {
      if (base::Status served = ServeInbound(ctx, executor, env, *held); !served) {
        env.log("inbound: {}", served.error());
      }
      held->Close();
      places.release();
    });
  }
}

}  // namespace pelmor::guestagent
