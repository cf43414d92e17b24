/*
 * Talks to Home Assistant's HTTP API on the loopback address. Each public operation that takes an
 * executor and a port goes through Connect, which reads the control token and trades it for an
 * access token, then makes one request with it; no connection is kept between calls. Health folds
 * every failure into a verdict through Failed, while the others return errors. HttpStatus and
 * HttpStatusCode are a pair: the first writes the status code into the error text and the second
 * reads it back, so their formats must stay in step.
 */
#include "agent/hass/client.h"

#include <charconv>
#include <string_view>

#include "agent/hass/send.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/strings.h"

namespace pelmor::hass {
namespace {

// Marks the errors made by HttpStatus, so that a caller finds the code whatever wraps it.
constexpr base::Sentinel kErrHttpStatus{"hass: unexpected HTTP status"};

// Used both in the URL that Nudge posts to and in its error texts.
constexpr char kReconsiderEvent[] = "pelmor_reconsider";

using internal::send;

// The path is appended as it stands, so it must begin with a slash. The bearer is the access token
// from Exchange, not the control token.
http::ClientRequest authorised(std::string method, const Connection& connection,
                               std::string_view path) {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = connection.base_url + std::string(path);
  request.header.Set("Authorization", "Bearer " + connection.access_token);
  return request;
}

// The body must already be encoded JSON; it is sent as given.
http::ClientRequest authorisedJson(const Connection& connection, std::string_view path,
                                   std::string body) {
  http::ClientRequest request = authorised("POST", connection, path);
  request.header.Set("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

struct TokenAnswer {
  std::string access_token;
};
PELMOR_JSON_FIELDS(TokenAnswer, (access_token, "access_token"));

struct ConfigAnswer {
  std::string state;
  bool recovery_mode = false;
};
PELMOR_JSON_FIELDS(ConfigAnswer, (state, "state"), (recovery_mode, "recovery_mode"));

struct QuiesceAnswer {
  bool held = false;
};
PELMOR_JSON_FIELDS(QuiesceAnswer, (held, "held"));

struct QuiesceAsk {
  bool hold = false;
};
PELMOR_JSON_FIELDS(QuiesceAsk, (hold, "hold"));

// Recovery mode is tested first because it outweighs the state: a "RUNNING" answer with
// recovery_mode set is unhealthy. A state not listed here, such as "STOPPING", is unknown and not
// a failure.
Verdict verdictOfState(const ConfigAnswer& answer) {
  if (answer.recovery_mode) return kVerdictUnhealthy;
  if (answer.state == "RUNNING") return kVerdictHealthy;
  if (answer.state == "NOT_RUNNING" || answer.state == "STARTING") return kVerdictStarting;
  return kVerdictUnknown;
}

}  // namespace

// The code must stay last in the text, after " HTTP ", as in "hass: /api/config: HTTP 503";
// HttpStatusCode parses it from there. The bare marker is attached as the only cause.
base::Error HttpStatus(std::string what, int code) {
  return base::Error::Wrapping(fmt::format("{}: HTTP {}", what, code),
                               {base::Error(kErrHttpStatus)});
}

// Searches the tree of causes depth first. The error that directly holds the bare marker is the
// one whose text ends in the code, so wrapping it further does no harm. Returns nullopt when no
// marker is found or the text does not parse.
std::optional<int> HttpStatusCode(const base::Error& error) {
  for (const base::Error& cause : error.causes()) {
    // The check for no causes picks out the marker itself and not an error that wraps it, whose
    // own text would be the wrong one to parse.
    if (cause.Is(kErrHttpStatus) && cause.causes().empty()) {
      std::string_view text = error.message();
      // The last match, so an earlier " HTTP " in the caller's words does not mislead the parse.
      std::size_t at = text.rfind(" HTTP ");
      if (at == std::string_view::npos) return std::nullopt;
      // Six is the length of " HTTP " with both spaces.
      text.remove_prefix(at + 6);
      int code = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
      // The digits must run to the end of the text: "503" is accepted, "503 later" is not.
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return code;
    }
    if (std::optional<int> code = HttpStatusCode(cause)) return code;
  }
  return std::nullopt;
}

// The control token serves as an OAuth refresh token. It goes into a form body, so it is escaped:
// a raw "&" or "+" would change what the server reads.
base::Result<std::string> Exchange(const base::Context& ctx, const std::string& base_url,
                                   const std::string& control_token) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = base_url + "/auth/token";
  request.header.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = "grant_type=refresh_token&refresh_token=" + http::QueryEscape(control_token);
  base::Result<http::ClientResponse> response = send(ctx, std::move(request));
  if (!response) return base::Fail(base::Wrapf(response.error(), "hass: exchange token"));
  if (response->status_code != 200) {
    return base::Fail(HttpStatus("hass: exchange token", response->status_code));
  }
  base::Result<TokenAnswer> answer = base::DecodeJson<TokenAnswer>(response->body);
  if (!answer) return base::Fail(base::Wrapf(answer.error(), "hass: decode token"));
  // Refused here, as later requests would otherwise go out with an empty bearer.
  if (answer->access_token.empty()) {
    return base::Fail(base::Error("hass: exchange returned no access token"));
  }
  return answer->access_token;
}

// Checks the port, then the token file, then asks the server. Failures of the first two steps
// match kErrNoChannel, so a caller can tell them from a server that refused or did not answer;
// errors from Exchange are passed on as they are.
base::Result<Connection> Connect(const base::Context& ctx, Executor& executor, int64_t port) {
  // Checked on the full 64-bit value, before any file is read or request made.
  if (port < 1 || port > 65535) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("hass: port {} out of range: {}", port, kErrNoChannel.text),
        {base::Error(kErrNoChannel)}));
  }
  base::Result<std::string> token = executor.ReadFile(kControlTokenPath);
  if (!token) {
    // Both causes are attached, so the error matches kErrNoChannel and still carries the reason
    // the read failed.
    return base::Fail(base::Error::Wrapping(
        fmt::format("hass: no control token at {}: {} ({})", kControlTokenPath,
                    token.error().message(), kErrNoChannel.text),
        {token.error(), base::Error(kErrNoChannel)}));
  }
  // A newline at the end of the file would otherwise be escaped into the token.
  std::string trimmed(base::TrimSpace(*token));
  if (trimmed.empty()) {
    return base::Fail(
        base::Error::Wrapping(fmt::format("hass: the control token at {} is empty: {}",
                                          kControlTokenPath, kErrNoChannel.text),
                              {base::Error(kErrNoChannel)}));
  }
  Connection connection;
  connection.base_url = fmt::format("http://127.0.0.1:{}", port);
  base::Result<std::string> access = Exchange(ctx, connection.base_url, trimmed);
  if (!access) return base::Fail(access.error());
  connection.access_token = std::move(*access);
  return connection;
}

// A status code is looked for first: 503 means unhealthy, while 401 or 404 says nothing sure about
// health and gives unknown. Without a code, only a missing response counts as unhealthy; a port
// out of range, for one, stays unknown.
Verdict Failed(const base::Error& error) {
  if (std::optional<int> code = HttpStatusCode(error)) {
    return *code >= 500 ? kVerdictUnhealthy : kVerdictUnknown;
  }
  if (error.Is(http::kErrNoResponse)) return kVerdictUnhealthy;
  return kVerdictUnknown;
}

Verdict Health(const base::Context& ctx, Executor& executor, int64_t port) {
  base::Result<Connection> connection = Connect(ctx, executor, port);
  if (!connection) return Failed(connection.error());
  base::Result<http::ClientResponse> response =
      send(ctx, authorised("GET", *connection, "/api/config"));
  if (!response) return Failed(response.error());
  if (response->status_code != 200) {
    // Made into an error only so that Failed applies the same rule as to a status from the token
    // exchange.
    return Failed(HttpStatus("hass: /api/config", response->status_code));
  }
  base::Result<ConfigAnswer> answer = base::DecodeJson<ConfigAnswer>(response->body);
  // A 200 whose body does not decode proves neither health nor trouble.
  if (!answer) return kVerdictUnknown;
  return verdictOfState(*answer);
}

// Fires the event with an empty JSON object as its data. Success means that the server answered
// 200, not that anything has acted on the event.
base::Status Nudge(const base::Context& ctx, Executor& executor, int64_t port) {
  base::Result<Connection> connection = Connect(ctx, executor, port);
  if (!connection) return base::Fail(connection.error());
  base::Result<http::ClientResponse> response =
      send(ctx, authorisedJson(*connection, std::string("/api/events/") + kReconsiderEvent, "{}"));
  if (!response) {
    return base::Fail(base::Wrapf(response.error(), "hass nudge: fire {}", kReconsiderEvent));
  }
  if (response->status_code != 200) {
    // A plain error without the marker, so HttpStatusCode finds no code in it; the same holds for
    // the status errors of quiesce and entries.
    return base::Fail(
        base::Errorf("hass nudge: fire {}: HTTP {}", kReconsiderEvent, response->status_code));
  }
  return {};
}

namespace internal {

// Shared by Hold and Release, which differ in the flag they send. The flag is repeated in the
// request and answer errors to tell the two apart.
base::Result<bool> quiesce(const base::Context& ctx, const Connection& connection, bool hold) {
  base::Result<std::string> body = base::EncodeJson(QuiesceAsk{hold});
  if (!body) return base::Fail(base::Wrapf(body.error(), "hass quiesce: build request"));
  base::Result<http::ClientResponse> response =
      send(ctx, authorisedJson(connection, "/api/pelmor/quiesce", std::move(*body)));
  if (!response) return base::Fail(base::Wrapf(response.error(), "hass quiesce(hold={})", hold));
  if (response->status_code != 200) {
    return base::Fail(base::Errorf("hass quiesce(hold={}): HTTP {}", hold, response->status_code));
  }
  base::Result<QuiesceAnswer> answer = base::DecodeJson<QuiesceAnswer>(response->body);
  if (!answer) {
    return base::Fail(
        base::Wrapf(answer.error(), "hass quiesce(hold={}): the answer does not parse", hold));
  }
  return answer->held;
}

base::Result<std::vector<Entry>> entries(const base::Context& ctx, const Connection& connection) {
  base::Result<http::ClientResponse> response =
      send(ctx, authorised("GET", connection, "/api/config/config_entries/entry"));
  if (!response) {
    return base::Fail(base::Wrapf(response.error(), "hass readiness: list config entries"));
  }
  if (response->status_code != 200) {
    return base::Fail(
        base::Errorf("hass readiness: list config entries: HTTP {}", response->status_code));
  }
  base::Result<std::vector<Entry>> list = base::DecodeJson<std::vector<Entry>>(response->body);
  if (!list) return base::Fail(base::Wrapf(list.error(), "hass readiness: decode config entries"));
  return list;
}

}  // namespace internal

base::Status Hold(const base::Context& ctx, Executor& executor, int64_t port) {
  base::Result<Connection> connection = Connect(ctx, executor, port);
  if (!connection) return base::Fail(connection.error());
  base::Result<bool> held = internal::quiesce(ctx, *connection, true);
  if (!held) return base::Fail(held.error());
  return {};
}

// The value is the server's own "held" from its answer to hold=false, passed on as received.
base::Result<bool> Release(const base::Context& ctx, Executor& executor, int64_t port) {
  base::Result<Connection> connection = Connect(ctx, executor, port);
  if (!connection) return base::Fail(connection.error());
  return internal::quiesce(ctx, *connection, false);
}

// Returns the config entries as the server lists them; judging whether they are ready is left to
// the caller.
base::Result<std::vector<Entry>> Readiness(const base::Context& ctx, Executor& executor,
                                           int64_t port) {
  base::Result<Connection> connection = Connect(ctx, executor, port);
  if (!connection) return base::Fail(connection.error());
  return internal::entries(ctx, *connection);
}

}  // namespace pelmor::hass
