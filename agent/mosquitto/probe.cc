/*
 * Drives the broker through podman: a signal makes it write its database, and its own command-line
 * clients, run inside the container, publish and read a token. Probe checks the container name,
 * loads the credentials, publishes if it was given a token, and then reads two topics, the first
 * to learn whether the broker answers and the second for the token. Flush shares the name check
 * and the signal but adds a wait. Nothing is kept between calls.
 */
#include "agent/mosquitto/probe.h"

#include "agent/apps/install_file.h"
#include "agent/mosquitto/credentials.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::mosquitto {
namespace {

// The broker publishes this topic itself, so a read can succeed even when no probe token was ever
// stored.
constexpr char kVersionTopic[] = "$SYS/broker/version";

// Success means that the signal was delivered, not that the database is on disk, which is why
// Flush waits afterwards.
base::Status persist(const base::Context& ctx, apps::Executor& executor,
                     const std::string& container) {
  base::RunResult sent = executor.Run(ctx, "podman", {"kill", "--signal", "SIGUSR1", container});
  if (sent.ok()) return {};
  return base::Fail(apps::CommandError("mosquitto", "ask the broker to persist", sent));
}

// The broker's own client in the broker's container, signed in as the probe account.
std::vector<std::string> clientArgs(const std::string& container, std::string_view client,
                                    const Credentials& credentials) {
  // The address is loopback inside the container, since exec runs the client there. Callers append
  // their options after these ten arguments.
  return {"exec", container, std::string(client), "-h", "127.0.0.1",      "-p",
          "1883", "-u",      kProbeUser,          "-P", credentials.probe};
}

base::Status publish(const base::Context& ctx, apps::Executor& executor,
                     const std::string& container, std::string_view token,
                     const Credentials& credentials) {
  // The length 5 is needed to include the NUL, where a plain literal would end. Whitespace is
  // refused partly because subscribe trims its output, so a token ending in a space would not read
  // back equal.
  if (token.empty() || token.find_first_of(std::string_view(" \t\r\n\0", 5)) != token.npos) {
    return base::Fail(
        base::Errorf("mosquitto probe: token {} is not a bare word", base::Quote(token)));
  }
  std::vector<std::string> args = clientArgs(container, "mosquitto_pub", credentials);
  // Retaining the message lets a later subscriber receive it, and QoS 1 has the client wait for
  // the broker's acknowledgement, so the token has arrived before persist sends its signal.
  args.insert(args.end(), {"-t", kProbeTopic, "-m", std::string(token), "-r", "-q", "1"});
  base::RunResult published = executor.Run(ctx, "podman", args);
  if (!published.ok()) {
    return base::Fail(apps::CommandError("mosquitto probe", "publish", published));
  }
  return persist(ctx, executor, container);
}

base::Result<std::string> subscribe(const base::Context& ctx, apps::Executor& executor,
                                    const std::string& container, std::string_view topic,
                                    const Credentials& credentials) {
  std::vector<std::string> args = clientArgs(container, "mosquitto_sub", credentials);
  // The client leaves after one message or after five seconds. A topic with nothing retained
  // therefore ends as a failed run, not as empty output.
  args.insert(args.end(), {"-t", std::string(topic), "-C", "1", "-W", "5"});
  base::RunResult read = executor.Run(ctx, "podman", args);
  if (!read.ok()) {
    return base::Fail(base::Wrapf(read.status.error(), "mosquitto probe: read {}", topic));
  }
  // mosquitto_sub ends the message with a newline, so "tok-1\n" becomes "tok-1".
  return std::string(base::TrimSpace(read.output));
}

}  // namespace

namespace internal {

base::Status safeName(std::string_view container) {
  if (container.empty()) return base::Fail(base::Error("mosquitto probe: no container named"));
  // The test goes byte by byte, so a UTF-8 letter such as "ö" is refused at its first byte.
  for (char c : container) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
    if (!plain) {
      return base::Fail(base::Errorf("mosquitto probe: container name {} is not a plain name",
                                     base::Quote(container)));
    }
  }
  return {};
}

}  // namespace internal

base::Status Flush(const base::Context& ctx, apps::Executor& executor, std::string_view container) {
  if (base::Status safe = internal::safeName(container); !safe) return safe;
  if (base::Status sent = persist(ctx, executor, std::string(container)); !sent) return sent;
  if (!ctx.WaitFor(kFlushWait)) return ctx.Err();
  return {};
}

base::Result<Sample> Probe(const base::Context& ctx, apps::Executor& executor,
                           std::string_view container, std::string_view token,
                           const apps::AdapterFolders& folders) {
  if (base::Status safe = internal::safeName(container); !safe) return base::Fail(safe.error());
  base::Result<Credentials> credentials = ReadCredentials(executor, folders);
  if (!credentials) {
    return base::Fail(base::Wrapf(credentials.error(), "mosquitto probe: the probe's credential"));
  }
  const std::string name(container);
  if (!token.empty()) {
    if (base::Status published = publish(ctx, executor, name, token, *credentials); !published) {
      return base::Fail(published.error());
    }
  }
  // Any failure of this read, podman's own included, is reported as not serving and not as an
  // error. Returning here also spares the second wait of up to five seconds.
  if (!subscribe(ctx, executor, name, kVersionTopic, *credentials)) return Sample{};
  base::Result<std::string> retained = subscribe(ctx, executor, name, kProbeTopic, *credentials);
  // A failed read of the probe topic counts as no token held, because the broker has just answered
  // on the other topic.
  return Sample{.serving = true, .token = retained.value_or("")};
}

}  // namespace pelmor::mosquitto
