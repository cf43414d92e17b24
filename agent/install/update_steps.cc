// The update run from the decision on: fetch, stage, prove, stop, swap, start, commit or revert.
#include <sys/stat.h>

#include <filesystem>

#include "agent/install/errors.h"
#include "agent/install/update.h"
#include "base/input_file.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::install {

namespace fs = std::filesystem;

namespace internal {

// Hands back the file's raw bytes rather than the parsed ring, so that runStaged can later install
// exactly what was checked here. The parse serves only as proof that the text is a keyring. A read
// failure keeps its own error, while a text that does not parse is refused as kErrManifest.
base::Result<std::string> releaseKeyring(const std::string& path) {
  base::Result<std::string> bytes = base::ReadFile(path, kMaxManifestSize);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "install: read the release's keyring"));
  base::Result<selfupdate::Keyring> ring = selfupdate::NewKeyring({*bytes});
  if (!ring) return base::Fail(Refuse(kErrManifest, "the release's keyring: {}", ring.error()));
  // A ring can parse and still hold nothing, so the count is checked apart from the parse.
  if (ring->Len() == 0) {
    return base::Fail(Refuse(kErrManifest, "the release's keyring holds no key"));
  }
  return bytes;
}

}  // namespace internal

namespace {

std::string lastElement(const std::string& path) { return fs::path(path).filename().string(); }

// The file's bytes, streamed into a staging operation.
atomicfile::internal::Fill fileFill(const std::string& path) {
  // The path is captured by value because the closure outlives the caller's argument. The file is
  // opened only when the staging operation calls the closure, so a missing file shows up as that
  // operation's error.
  return [path](const atomicfile::internal::Sink& sink) -> base::Status {
    base::Result<base::InputFile> file = base::InputFile::Open(path);
    if (!file) return base::Fail(file.error());
    std::string buffer(1 << 20, '\0');
    while (true) {
      base::Result<size_t> n = file->Read(buffer.data(), buffer.size());
      if (!n) return base::Fail(n.error());
      // A read of zero bytes is the end of the file and counts as success, so an empty file ends
      // here without one call to the sink.
      if (*n == 0) return {};
      if (base::Status s = sink(std::string_view(buffer.data(), *n)); !s) return s;
    }
  };
}

// A null manifest means there is no earlier release to compare with, so every lookup misses. The
// result points into m->artifacts and is good only while that manifest lives.
const Entry* entryNamed(const Manifest* m, std::string_view name) {
  if (m == nullptr) return nullptr;
  for (const Entry& e : m->artifacts) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

// An empty path means the part was not staged, so an unchanged tray is not named. The agent needs
// no check because runStaged has already refused a release without one. A new keyring is not among
// the words; layKeyring logs it.
std::vector<std::string> Update::Staged::words() const {
  std::vector<std::string> out = {"agent"};
  if (!net_wrap.empty()) out.push_back("net-wrap");
  if (!tray.empty()) out.push_back("tray");
  if (!qemu_tree.empty()) out.push_back("qemu");
  if (!guest_tree.empty()) out.push_back("guest");
  return out;
}

// Unpacks into a temporary directory and renames it to dest as the last step, so a tree under its
// final name is a complete one. Failures up to and including the rename remove the temporary
// directory.
base::Status Update::extractTree(const base::Context& ctx, const std::string& tar,
                                 const std::string& dest) const {
  base::Result<std::string> temp = internal::tempDirBeside(dest, ".update-tree-");
  if (!temp) return base::Fail(base::Wrapf(temp.error(), "install: qemu tree temp dir"));
  // The error_code overload keeps a failed cleanup from throwing, so the caller still gets the
  // error that ended the unpacking.
  auto fail = [&](base::Error err) {
    std::error_code ec;
    fs::remove_all(*temp, ec);
    return base::Fail(std::move(err));
  };
  base::OsCommandRunner os;
  // Without an injected runner the command goes to the local OS runner, which lives as long as
  // this call.
  base::CommandRunner& run = runner != nullptr ? *runner : os;
  std::vector<std::string> argv = {"tar", "-xf", tar, "-C", *temp};
  base::RunResult result = run.Run(ctx, argv);
  if (!result.ok()) {
    return fail(
        base::Error::Wrapping(fmt::format("install: unpack {}: {}: {}", lastElement(tar),
                                          result.status.error(), base::TrimSpace(result.output)),
                              {result.status.error()}));
  }
  // Runs after tar, so the top directory ends up as 0755 whatever mode it was made with or the
  // archive gave it, and other users can enter the tree.
  if (::chmod(temp->c_str(), 0755) != 0) {
    return fail(base::Error::FromErrno(errno, "chmod", *temp));
  }
  // The content has to reach the disk before the name does: fetchKnown reuses a tree because its
  // directory exists, without looking inside.
  if (base::Status s = atomicfile::SyncTree(*temp); !s) {
    return fail(base::Wrapf(s.error(), "install: flush qemu tree"));
  }
  // rename works only within one file system, which is why the temporary directory is asked for
  // beside dest. It also fails if dest is a directory that is not empty.
  if (::rename(temp->c_str(), dest.c_str()) != 0) {
    return fail(base::Wrapf(base::Error::FromErrno(errno, "rename", *temp + " " + dest),
                            "install: place qemu tree"));
  }
  // Makes the new name itself durable. An error here is returned with the tree already in place
  // under dest.
  return atomicfile::SyncDir(fs::path(dest).parent_path().string());
}

// Walks the wanted artifacts in manifest order and sets a path in staged only for what has to be
// replaced; a path left empty tells the later steps to keep the installed part. The first error
// ends the walk, and trees extracted before it stay for a later run to reuse.
base::Status Update::fetchKnown(const base::Context& ctx, const std::string& scratch,
                                const Manifest& want, const Manifest* have, Staged& staged) const {
  const std::string source = want.chain + "/" + want.version + "/" + want.platform;
  // Compares the digests of the two manifests, not the installed file. Without an earlier
  // manifest, or without an entry of that name in it, the artifact counts as changed.
  auto unchanged = [&](const Entry& e) {
    const Entry* old = entryNamed(have, e.name);
    if (old == nullptr || old->sha256 != e.sha256) return false;
    logf("update: {} unchanged since {}; not fetched", e.name, have->version);
    return true;
  };
  auto fetch = [&](const Entry& e) { return fetcher.fetchArtifact(ctx, source, scratch, e); };
  for (const Entry& e : want.artifacts) {
    const std::string path = scratch + "/" + e.name;
    // These two are fetched even when their digests have not changed: the self-test needs the
    // agent itself in the scratch directory, and the keyring is compared with the installed one
    // only in layKeyring.
    if (e.name == kAgentArtifact || e.name == kKeyringArtifact) {
      if (base::Status s = fetch(e); !s) return s;
      (e.name == kAgentArtifact ? staged.agent : staged.keyring) = path;
    } else if (e.name == kNetWrapArtifact || e.name == kTrayArtifact) {
      if (unchanged(e)) continue;
      if (base::Status s = fetch(e); !s) return s;
      (e.name == kNetWrapArtifact ? staged.net_wrap : staged.tray) = path;
    } else if (e.name == kGuestBundle || e.name == kQEMUBundle) {
      if (unchanged(e)) continue;
      const bool guest = e.name == kGuestBundle;
      const std::string_view kind = guest ? "guest" : "qemu";
      const std::string tree =
          guest ? layout.GuestTree(want.version) : layout.QEMUTree(want.version);
      std::optional<std::string> committed =
          guest ? layout.CommittedGuestTree() : layout.CommittedQEMUTree();
      // Trees are named by release version, but an unchanged bundle is skipped before this point.
      // If 1.5 ships the same qemu bundle as 1.4, the committed tree therefore keeps the name it
      // had under 1.4.
      if (committed && *committed == tree) {
        logf("update: {} tree {} is already the committed one", kind, lastElement(tree));
        continue;
      }
      if (fs::is_directory(tree)) {
        // Safe on its name alone: a pruned tree gives up its name before its content goes.
        logf("update: reusing the extracted {} tree {}", kind, lastElement(tree));
      } else {
        if (base::Status s = fetch(e); !s) return s;
        // Drops a four-character suffix, as "x.tar.zst" would become "x.tar". A bundle's name must
        // end in such a suffix, and the unpacked tar must lie at the shortened path once the fetch
        // returns.
        std::string tar = path.substr(0, path.size() - 4);
        if (base::Status s = extractTree(ctx, tar, tree); !s) return s;
      }
      (guest ? staged.guest_tree : staged.qemu_tree) = tree;
    } else {
      // An unknown name is logged and not refused, so a release can ship more than this agent
      // understands and still be installed by it.
      logf("update: {} is not part of the pelmor bundle this agent knows; left alone", e.name);
    }
  }
  return {};
}

// Stops at the first failure and leaves the candidates staged so far; runStaged discards such
// leftovers before it stages again.
base::Status Update::stageAll(const Staged& staged, const std::string& manifest_bytes) const {
  if (base::Status s = layout.StageNext(fileFill(staged.agent)); !s) {
    return base::Fail(base::Wrapf(s.error(), "install: stage candidate"));
  }
  if (!staged.net_wrap.empty()) {
    if (base::Status s = layout.StageNextNetWrap(fileFill(staged.net_wrap)); !s) {
      return base::Fail(base::Wrapf(s.error(), "install: stage net-wrap"));
    }
  }
  if (!staged.tray.empty()) {
    if (base::Status s = layout.StageNextTray(fileFill(staged.tray)); !s) {
      return base::Fail(base::Wrapf(s.error(), "install: stage tray"));
    }
  }
  if (!staged.qemu_tree.empty()) {
    if (base::Status s = layout.StageNextQEMU(staged.qemu_tree); !s) {
      return base::Fail(base::Wrapf(s.error(), "install: stage qemu"));
    }
  }
  if (!staged.guest_tree.empty()) {
    if (base::Status s = layout.StageNextGuest(staged.guest_tree); !s) {
      return base::Fail(base::Wrapf(s.error(), "install: stage guest bundle"));
    }
  }
  // The manifest goes last, so its candidate is written only once the parts it describes have been
  // staged.
  if (base::Status s = layout.StageNextManifest(manifest_bytes); !s) {
    return base::Fail(base::Wrapf(s.error(), "install: stage manifest"));
  }
  return {};
}

// A current keyring that cannot be read, such as one that does not exist yet, counts as different
// and is written anew. Equal bytes cause neither a write nor a log line.
base::Status Update::layKeyring(const std::string& bytes) const {
  base::Result<std::string> current = base::ReadFile(keyring, kMaxManifestSize);
  if (current && *current == bytes) return {};
  if (base::Status s = atomicfile::Write(keyring, bytes, 0644, 0755); !s) {
    return base::Fail(base::Wrapf(s.error(), "install: write the keyring"));
  }
  logf("update: the release keyring is now the release's own");
  return {};
}

// The order keeps the old agent running through each check that may refuse the release: fetch,
// stage, smoke test, self-test and keyring all come before the stop. A failure before the stop
// leaves the agent running, a failed stop is answered with a start, and a failed swap or start
// goes to revert.
base::Result<std::string> Update::runStaged(const base::Context& ctx, const std::string& scratch,
                                            const FetchedManifest& offered,
                                            const Manifest* have) const {
  const Manifest& want = offered.manifest;
  const std::string& release = want.version;
  Staged staged;
  if (base::Status s = fetchKnown(ctx, scratch, want, have, staged); !s) {
    return base::Fail(s.error());
  }
  // fetchKnown fetches the agent whenever the manifest lists it, so an empty path means there was
  // no such entry. The refusal comes before older candidates are touched.
  if (staged.agent.empty()) {
    return base::Fail(Refuse(kErrManifest, "release {} ships no {}", release, kAgentArtifact));
  }
  // stageAll writes only the parts that changed, so a net-wrap candidate left by an earlier run
  // would otherwise stay and be mixed into this release.
  if (base::Status s = layout.DiscardNextBundle(); !s) {
    return base::Fail(base::Wrapf(s.error(), "install: discard stale candidates"));
  }
  if (base::Status s = stageAll(staged, offered.bytes); !s) return base::Fail(s.error());
  const std::string words = base::Join(staged.words(), ", ");
  logf("update: staged {} ({})", release, words);

  // From here on candidates are staged, so a refusal has to discard them as well as report the
  // error.
  auto refuse = [&](base::Error err) {
    discard();
    return base::Fail(std::move(err));
  };
  if (!staged.qemu_tree.empty()) {
    logf("update: smoke-testing the staged qemu {}", lastElement(staged.qemu_tree));
    if (base::Status s = smoke(ctx, staged.qemu_tree); !s) {
      return refuse(base::Wrapf(s.error(), "host bundle {} refused on this host", release));
    }
  }
  // The self-test uses the release's own keyring if it ships one, since that is the one the new
  // agent will live with, and the installed keyring otherwise.
  std::string keyring_path = keyring;
  std::string keyring_bytes;
  if (!staged.keyring.empty()) {
    base::Result<std::string> bytes = internal::releaseKeyring(staged.keyring);
    if (!bytes) return refuse(bytes.error());
    keyring_bytes = *bytes;
    keyring_path = staged.keyring;
  }
  // The manifest and signature are written byte for byte as received, because a signature holds
  // only for the exact bytes. They go beside the fetched agent, where VerifyAgent looks for all
  // three.
  for (auto [name, bytes] : {std::pair{kManifestName, std::string_view(offered.bytes)},
                             std::pair{kSignatureName, std::string_view(offered.signature)}}) {
    if (base::Status s = atomicfile::Write(scratch + "/" + std::string(name), bytes, 0644, 0755);
        !s) {
      return refuse(base::Wrapf(s.error(), "install: self-test"));
    }
  }
  if (base::Status s =
          self_test(ctx, scratch + "/" + std::string(kAgentArtifact), scratch, keyring_path);
      !s) {
    return refuse(base::Wrapf(
        s.error(),
        "host bundle {} refused: its agent cannot verify its own release, so it could verify no "
        "later one",
        release));
  }
  logf("update: {}'s agent verifies its own release", release);
  // The installed keyring is replaced only after the new agent has passed with the new one, so a
  // release refused by the self-test leaves the old keys in force. Empty bytes mean the release
  // shipped none.
  if (!keyring_bytes.empty()) {
    if (base::Status s = layKeyring(keyring_bytes); !s) return refuse(s.error());
  }

  logf("update: stopping the agent (it finishes any act in flight first)");
  // After a failed stop the agent's state is unknown, so a start is tried. If that fails too it is
  // only logged, and the caller gets the error of the stop.
  if (base::Status s = stop(ctx, kStopPatience); !s) {
    discard();
    if (base::Status back = start(ctx); !back) {
      logf("update: the agent did not come back after a failed stop: {}", back.error());
    }
    return base::Fail(base::Wrapf(s.error(), "install: stop the agent"));
  }
  // A failed swap and a failed start end up in the same status, so both take the one path through
  // revert. The start is tried only after a complete swap.
  auto [moved, swapped] = layout.Swap();
  base::Status started = swapped;
  if (swapped) {
    logf("update: swapped in {} ({}); starting it", release, base::Join(moved, ", "));
    started = start(ctx);
  }
  // The update is reported as failed even when the revert itself goes well.
  if (!started) return base::Fail(revert(ctx, release, started.error()).error());

  // The verdict is on disk before the commit, so that a commit cut short is finished by the next
  // run rather than taken for a swap that never got its verdict.
  base::Status noted = layout.WriteStarted(release);
  // One of the two records is enough. With the verdict written, an unfinished commit still counts
  // as success; with the commit done, a failed verdict no longer matters. Only when both fail is
  // an error returned, although the new agent is running.
  if (base::Status committed = layout.Commit(); !committed) {
    if (!noted) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("install: {} is running, but neither its commit ({}) nor its verdict ({}) "
                      "reached the disk",
                      release, committed.error(), noted.error()),
          {committed.error(), noted.error()}));
    }
    logf("update: {} is running, but the commit did not finish ({}); the next run finishes it",
         release, committed.error());
  } else {
    // The verdict is needed only while a commit is pending, so it goes once the commit is
    // complete.
    layout.ClearStarted();
  }
  return fmt::format("updated to {} ({})", release, words);
}

}  // namespace pelmor::install
