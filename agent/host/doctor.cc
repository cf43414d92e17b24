/*
 * Gathers facts about this machine and its guest, judges them into a list of pass, warn and refuse
 * rows, and returns the rows as JSON in the directive's outcome. applyDoctor does the gathering
 * and fills one doctorFacts; judgeDoctor and certCheck work from those facts alone, so each
 * verdict can be reproduced from plain values. The two halves are coupled: a fact left unasked
 * stays at its default, and judgeDoctor must skip its row or return before reaching it.
 */
#include "agent/host/doctor.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/json.h"
#include "base/tz/layouts.h"

namespace pelmor::host {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The agent is a service of its own on both platforms, never a systemd unit: the command line
// stops and starts it.
constexpr std::string_view kRestartAgent = "`pelmor stop`, then `pelmor start`";

std::string installCommand(const std::string& app) {
#ifdef _WIN32
  return fmt::format("`pelmor app install {}`", app);
#else
  return fmt::format("`sudo pelmor app install {}`", app);
#endif
}

// `fix` is left empty where the reader has nothing to do.
Check row(std::string name, std::string status, std::string detail, std::string fix = {}) {
  return Check{std::move(name), std::move(status), std::move(detail), std::move(fix)};
}

std::string utcDate(base::Time t) { return tz::FormatDate(tz::UTC().At(t)); }

}  // namespace

// The order of the tests matters: a read error comes before the empty text, so a failed read is
// not reported as having no certificate. The validity dates are looked at only once the
// certificate has parsed.
Check certCheck(const std::string& pem, const std::optional<base::Error>& err, base::Time now) {
  if (err) return row("cert", kCheckWarn, fmt::format("could not read the certificate: {}", *err));
  if (pem.empty())
    return row("cert", kCheckPass, "no certificate (none is issued without a Pelmor account)");
  std::vector<crypto::PemBlock> blocks = crypto::DecodePem(pem);
  std::optional<crypto::Certificate> cert;
  // Only the first PEM block is examined, so any further certificates of a chain are not judged.
  // Text without PEM and a block that does not parse both leave `cert` empty and end in the same
  // refusal.
  if (!blocks.empty() && blocks[0].type == "CERTIFICATE") {
    if (auto parsed = crypto::Certificate::FromDer(blocks[0].bytes); parsed) cert = *parsed;
  }
  if (!cert) {
    return row("cert", kCheckRefuse, "the certificate on the volume does not parse",
               "it is replaced at the next renewal; until then browsers will refuse the page");
  }
  const std::string until = utcDate(cert->NotAfter());
  if (now < cert->NotBefore()) {
    return row("cert", kCheckRefuse,
               "the certificate is not valid yet -- this machine's clock is behind",
               "see the clock check");
  }
  // The instant of NotAfter itself already counts as expired.
  if (now >= cert->NotAfter()) {
    return row("cert", kCheckRefuse, "the certificate expired on " + until,
               "renewal did not happen; `pelmor alerts` may say why");
  }
  // Exactly kCertWarnBefore left still passes; one tick less gives the warning.
  if (cert->NotAfter() - now >= kCertWarnBefore) {
    return row("cert", kCheckPass, "the certificate is valid until " + until);
  }
  return row("cert", kCheckWarn, "the certificate expires on " + until,
             "renewal is due; `pelmor alerts` if it does not happen");
}

// Rows come out in a fixed order, from the network and disk outside the guest to what the guest
// serves. There are three early ends: a guest that does not answer, a diskless witness, and a node
// that is not serving.
std::vector<Check> judgeDoctor(const doctorFacts& f, const doctorNames& names) {
  std::vector<Check> rows;
  if (!f.parent.empty()) {
    // `bridge` wins over `ipvtap` if both are set, and with neither the mode is macvtap.
    const char* mode = f.bridge ? "bridge" : f.ipvtap ? "ipvtap" : "macvtap";
    if (f.parent_up && f.wireless) {
      rows.push_back(row("network", kCheckWarn,
                         fmt::format("{} is up, over Wi-Fi (the guest's network hangs off it, {})",
                                     f.parent, mode),
                         "Wi-Fi can be unstable; we recommend a wired connection"));
    } else if (f.parent_up) {
      rows.push_back(
          row("network", kCheckPass,
              fmt::format("{} is up (the guest's network hangs off it, {})", f.parent, mode)));
    } else {
      rows.push_back(row("network", kCheckRefuse,
                         fmt::format("{} is gone or down, so the guest is unreachable", f.parent),
                         "reconnect it; a replacement on the same network is picked up on its own "
                         "within 30 minutes, and `pelmor alerts` says what the agent is waiting "
                         "for"));
    }
  }
  if (!f.data_disk.empty()) {
    if (f.disk_found) {
      rows.push_back(row("data-disk", kCheckPass, f.data_disk + " is present"));
    } else {
      rows.push_back(row(
          "data-disk", kCheckRefuse, f.data_disk + " is missing -- your data volume lives on it",
          fmt::format("reconnect the disk, then restart the agent: {}", kRestartAgent)));
    }
  }
  // The role, replication and address rows depend on the guest's answers, so the report stops here
  // instead of judging default values as if they had been reported.
  if (f.guest_err) {
    rows.push_back(
        row("guest", kCheckRefuse,
            fmt::format("the guest does not answer on its control channel: {}", *f.guest_err),
            "`pelmor logs` shows its console; if it does not come back, `pelmor rescue "
            "-yes` rebuilds it (your data volume is untouched)"));
    return rows;
  }
  rows.push_back(row("guest", kCheckPass, "the guest answers on its control channel"));

  const model::Cluster& cl = f.cluster;
  // A witness is judged on quorum alone; replication, address and the rows after them do not apply
  // to it.
  if (f.diskless) {
    if (cl.quorate) {
      rows.push_back(row("role", kCheckPass, "witness, and it sees the flock"));
    } else {
      rows.push_back(row("role", kCheckRefuse, "witness, but it cannot see the flock",
                         "check the network between this machine and the others"));
    }
    return rows;
  }
  const bool serving = cl.Serving();
  if (serving) {
    rows.push_back(row("role", kCheckPass,
                       f.peers == 0 ? "serving your home (a lone node, nothing to replicate to)"
                                    : "serving your home (DRBD Primary, quorate)"));
  } else if (cl.primary) {
    // Reached only after Serving() was false, so the row reads a Primary here as one without
    // quorum.
    rows.push_back(row("role", kCheckRefuse,
                       "DRBD Primary without quorum: it refuses writes until a peer or the "
                       "witness returns",
                       "bring the other machine back; this is the node protecting your data, not "
                       "a fault in it"));
  } else if (cl.PeerCanTakeOver()) {
    rows.push_back(row("role", kCheckPass,
                       "standing by: a peer serves your home and this node can take over"));
  } else {
    rows.push_back(row("role", kCheckRefuse,
                       "nobody holds your home: this node is not serving and no peer can take over",
                       "`pelmor alerts` and `pelmor logs` say why"));
  }
  // `peers` counts the other nodes, so a lone node gets no replication row.
  if (f.peers > 0) {
    const int64_t c = cl.connected;
    if (c == 0) {
      rows.push_back(row("replication", kCheckWarn,
                         "no peer connected: your data has one copy until one returns",
                         "check the other machine is on and on the network"));
    } else if (c < f.peers) {
      // The count is judged before the state of this copy: with 1 of 2 peers connected the row
      // names the missing machine, even if this copy is also behind.
      rows.push_back(row("replication", kCheckWarn,
                         fmt::format("{} of {} peers connected", c, f.peers),
                         "check the missing machine is on and on the network"));
    } else if (cl.uptodate) {
      rows.push_back(
          row("replication", kCheckPass,
              fmt::format("{} of {} peers connected, this copy is up to date", c, f.peers)));
    } else {
      rows.push_back(row("replication", kCheckWarn,
                         "this node's copy is not up to date yet (still syncing)",
                         "wait for the sync; nothing to do unless it stays like this"));
    }
  }
  // A refusal the agent already knows of takes the place of the whole address verdict, along with
  // its own fix.
  if (!f.refused.empty()) {
    rows.push_back(row("address", kCheckRefuse, f.refused, f.refused_fix));
  } else if (!serving) {
    // The address belongs to the serving node, so holding it while not serving is refused.
    if (!f.held_vip.empty()) {
      rows.push_back(row("address", kCheckRefuse,
                         fmt::format("not serving, yet holding the home's address {}", f.held_vip),
                         "two machines may be answering for one address; `pelmor logs` on both"));
    } else {
      rows.push_back(row("address", kCheckPass,
                         "not serving, and holding no address (the serving node has it)"));
    }
  } else if (f.probe.empty()) {
    // `probe` is the URL from the snapshot; empty stands for no address, and only with one does
    // `healthy` mean anything.
    rows.push_back(row("address", kCheckRefuse,
                       "serving, but holding no address, so nothing in your home can reach it",
                       "if your router hands out the address, check it has free addresses; "
                       "`pelmor logs` shows the attempt"));
  } else if (f.healthy) {
    rows.push_back(row("address", kCheckPass, "the reverse proxy answers at " + f.probe));
  } else {
    rows.push_back(row("address", kCheckRefuse,
                       "the reverse proxy at " + f.probe + " does not answer",
                       "`pelmor logs` shows why"));
  }
  // What follows concerns the home as served, so it is reported by the serving node only.
  if (!serving) return rows;

  // The name the publisher announces for the flock, not the bare flock name.
  const std::string flock_local = routes::FlockHostName(f.flock_name);
  if (!f.flock_name.empty()) {
    // The shared local name is ambiguous once another machine answers it too, so the fix points to
    // the flock's own name.
    if (!f.published.empty() && !f.other.empty()) {
      rows.push_back(row("name", kCheckWarn,
                         fmt::format("another pelmor at {} also answers {}, so that name may open "
                                     "either one",
                                     f.other, names.appliance_local),
                         "this one is always " + flock_local +
                             "; use that name when it matters "
                             "which"));
    } else if (!f.published.empty()) {
      rows.push_back(
          row("name", kCheckPass, "published as " + flock_local + " and " + names.appliance_local));
    } else {
      rows.push_back(row("name", kCheckWarn, flock_local + " is not published",
                         "`pelmor logs` shows the reverse proxy's side"));
    }
  }
  if (!f.nesk.empty()) {
    if (f.nesk_resolves == "yes") {
      rows.push_back(row("nesk", kCheckPass,
                         fmt::format("this network resolves {} to {}", f.nesk, f.nesk_addr)));
    } else if (f.nesk_resolves == "blocked") {
      // "yes" and "blocked" have rows of their own; any other value falls through to the last
      // branch, which shows the note or "not checked yet".
      rows.push_back(row("nesk", kCheckWarn,
                         fmt::format("public DNS resolves {}, but this network's DNS drops it (DNS "
                                     "rebind protection), so the name is not used",
                                     f.nesk),
                         "use " + flock_local + ", or allow " + names.nesk_domain +
                             " in your router's DNS rebind protection, then press Check again on "
                             "the Pelmor dashboard"));
    } else {
      rows.push_back(
          row("nesk", kCheckWarn,
              fmt::format("{} is not used until this network is found to resolve it: {}", f.nesk,
                          f.nesk_note.empty() ? "not checked yet" : f.nesk_note)));
    }
  }
  if (f.vol_asked) {
    const int64_t free_mb = f.vol_free / kMiB, tot_mb = f.vol_tot / kMiB;
    if (f.vol_err) {
      rows.push_back(row("volume", kCheckWarn,
                         fmt::format("could not measure the data volume: {}", *f.vol_err)));
    } else if (f.vol_tot > 0 && f.vol_free * 10 < f.vol_tot) {
      // Multiplying avoids the rounding of a division: 9 free of 100 gives 90 < 100 and warns,
      // while 10 of 100 gives 100 < 100, which is false, and passes.
      rows.push_back(row("volume", kCheckWarn,
                         fmt::format("{} MB free of {} MB (under 10%)", free_mb, tot_mb),
                         "remove apps you no longer use; a full volume stops updates and history"));
    } else {
      rows.push_back(
          row("volume", kCheckPass, fmt::format("{} MB free of {} MB", free_mb, tot_mb)));
    }
  }
  for (const api::AppUpdate& u : f.updates) {
    // An available update is news and not a fault, hence a pass that still carries a command.
    rows.push_back(row(
        "update", kCheckPass, fmt::format("{} {} is available", u.title, u.version),
        installCommand(u.name) + " updates it, and puts it back by itself if it does not come up"));
  }
  if (f.cert_asked) rows.push_back(certCheck(f.cert_pem, f.cert_err, f.now));
  return rows;
}

api::DirectiveOutcome doctorOutcome(const api::Directive& d, const std::vector<Check>& rows) {
  base::Result<std::string> text = base::EncodeJson(rows);
  if (!text) return api::Failed(d.id, text.error().message());
  return api::Done(d.id, *text);
}

std::function<void(const std::string& adapter, doctorFacts& f)> adapterFacts(
    const nic::Inventory& inventory) {
  // The inventory is captured by reference and must outlive the returned function.
  return [&inventory](const std::string& adapter, doctorFacts& f) {
    f.parent_up = inventory.Carrier(adapter);
    // For the bridge, the adapter that decides about Wi-Fi is its member. If the member has no
    // name, `wireless` becomes false without asking.
    const std::string carrier =
        adapter == nic::kBridgeName ? inventory.Member(adapter).name : adapter;
    f.wireless = !carrier.empty() && inventory.Wireless(carrier);
  };
}

// The outcome is done even when rows refuse; it fails only if the rows cannot be encoded. `guest`
// may be null, and each function in `sources` may be empty, which leaves its facts at their
// defaults.
api::DirectiveOutcome applyDoctor(const Config& cfg, const base::Context& ctx,
                                  const api::Directive& d, StatusReader* guest,
                                  const doctorSources& sources) {
  doctorNames names;
  names.nesk_domain = cfg.nesk_domain;
  auto [gather, cancel] = base::WithTimeout(ctx, kDoctorBudget);
  // Cancels the budget's context on every way out, including the early return for a null guest.
  struct ender {
    base::CancelFunc f;
    ~ender() { f(); }
  } ends{cancel};
  doctorFacts f;
  f.now = std::chrono::system_clock::now();
  f.diskless = cfg.diskless;
  // The resource's peer list is taken to include this node: three entries give 2. The cast to
  // signed comes before the subtraction, so an empty list gives -1 and then 0 instead of wrapping
  // round.
  f.peers = std::max<int64_t>(static_cast<int64_t>(cfg.resource.peers.size()) - 1, 0);
  f.data_disk = cfg.data_disk;
  f.flock_name = cfg.flock_name;
  // Without a network spec `parent` stays empty, and judgeDoctor then writes no network row.
  if (std::optional<nic::Spec> net = cfg.net ? cfg.net->Get() : std::nullopt) {
    f.parent = net->parent;
    f.bridge = net->bridge;
    f.ipvtap = net->ipvtap;
    if (sources.adapter) sources.adapter(f.parent, f);
  }
  if (sources.refusal) std::tie(f.refused, f.refused_fix) = sources.refusal();
  if (sources.nesk) sources.nesk(f);
  f.updates = updates(cfg);
  if (!f.data_disk.empty()) {
    struct stat st;
    f.disk_found = stat(f.data_disk.c_str(), &st) == 0;
  }
  // The facts gathered so far still count, so network and disk rows appear beside the guest's
  // refusal.
  if (guest == nullptr) {
    f.guest_err = base::Error("this agent holds no guest channel");
    return doctorOutcome(d, judgeDoctor(f, names));
  }
  NodeSnapshot snap = snapshot(cfg, gather, *guest, readVIP(cfg, gather, *guest), "");
  mdnsNames(gather, *guest, snap.status);
  if (snap.err) f.guest_err = *snap.err;
  f.cluster = snap.cluster;
  f.probe = snap.url;
  f.healthy = snap.status.healthy;
  f.published = snap.status.published_name;
  f.other = snap.status.other_pelmor;
  // In the other cases judgeDoctor returns before it would use these facts, so the guest is spared
  // the calls.
  if (!snap.err && !f.diskless) {
    if (!f.cluster.Serving()) {
      if (!cfg.vip_dev.empty()) {
        if (auto held = guest->VIP(gather, cfg.vip_dev); held) f.held_vip = *held;
      }
    } else {
      // There are two layers: an empty optional means the question was not asked and gives no row,
      // while a failed Result inside it was asked and gives a warning row.
      if (auto room = sources.storage_free ? sources.storage_free(gather) : std::nullopt; room) {
        f.vol_asked = true;
        if (*room) {
          std::tie(f.vol_free, f.vol_tot) = **room;
        } else {
          f.vol_err = room->error();
        }
      }
      if (auto cert = sources.read_cert ? sources.read_cert(gather) : std::nullopt; cert) {
        f.cert_asked = true;
        // A successful read with empty text is kept as it is; certCheck reports it as having no
        // certificate.
        if (*cert) {
          f.cert_pem = **cert;
        } else {
          f.cert_err = cert->error();
        }
      }
    }
  }
  return doctorOutcome(d, judgeDoctor(f, names));
}

}  // namespace pelmor::host
