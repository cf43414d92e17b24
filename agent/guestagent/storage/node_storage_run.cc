/*
 * Brings a node's storage up in one forward sequence: kernel module, tiers, file system, topology
 * file, metadata probe, then the ending for a lone or a replicated node. Two values steer the
 * steps that overwrite data: `fresh`, set when this run built the data tier, and `present`, set by
 * the probe. Most commands go through the runner from storageRunner, whose error ends the run and
 * names the command. The probe calls the executor directly, because there a failing exit is itself
 * an answer.
 */
#include "agent/guestagent/storage/node_storage_run.h"

#include <optional>
#include <string>
#include <vector>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/storage/storage_node.h"
#include "agent/guestagent/storage/tier.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::guestagent {

namespace {

constexpr char kDataTier[] = "data";
constexpr char kNoMetadata[] = "No valid meta data found";

// Points into `spec`, so the result is good only as long as that lives. Null when there are no
// tiers, as on a diskless witness, or none is named "data".
const nodestorage::Tier* dataTier(const nodestorage::Spec& spec) {
  if (!spec.tiers) return nullptr;
  for (const nodestorage::Tier& tier : *spec.tiers) {
    if (tier.name == kDataTier) return &tier;
  }
  return nullptr;
}

std::string metaDevice(const nodestorage::Spec& spec) {
  const nodestorage::Tier* data = dataTier(spec);
  return data ? data->MetaMapper() : std::string();
}

// The metadata tools address the external metadata by this minor, format and placement,
// whatever the resource's own device is.
std::vector<std::string> metaArgs(const nodestorage::Spec& spec, std::string_view command) {
  // The command has to stay last, after the address; options such as --force go in front of the
  // whole list.
  return {"/dev/drbd0", "v09", metaDevice(spec), "flex-external", std::string(command)};
}

// Replaced whole: the promotion-hold scripts, the DRBD tools and drbd.status read these while a
// run or a verb rewrites them.
base::Status writeRunFile(Executor& executor, const std::string& path, std::string_view text) {
  return executor.ReplaceFile(path, text, 0644);
}

}  // namespace

base::Status NodeStorage(const base::Context& ctx, Executor& executor, std::ostream& diag) {
  base::Result<nodestorage::Spec> spec = internal::readSpec(executor);
  if (!spec) return base::Fail(spec.error());
  return internal::nodeStorage(ctx, executor, *spec, diag);
}

namespace internal {

RunCheckedFunc storageRunner(const base::Context& ctx, Executor& executor) {
  // The context is copied but the executor is held by reference, so the runner must not outlive
  // it.
  return [ctx, &executor](const std::string& program,
                          const std::vector<std::string>& args) -> base::Status {
    base::RunResult result = executor.Run(ctx, program, args);
    if (result.ok()) return {};
    return base::Fail(base::ErrorWithOutput(program + " " + base::Join(args, " "),
                                            result.status.error(), result.output,
                                            base::BlankOutput::kKeep));
  };
}

bool metadataPresent(const base::Context& ctx, Executor& executor, const nodestorage::Spec& spec,
                     std::ostream& diag) {
  const std::string device = metaDevice(spec);
  std::vector<std::string> args = metaArgs(spec, "dump-md");
  base::RunResult probe = executor.Run(ctx, "drbdmeta", args);
  // Exit 255 with "No valid meta data found" is absent; exit 20 with "open(...) failed: EIO" is
  // present, since it lacks that phrase. A zero exit is present whatever it prints.
  const bool present = probe.ok() || probe.output.find(kNoMetadata) == std::string::npos;
  std::string_view trimmed = base::TrimSpace(probe.output);
  // Without a newline, find gives npos and substr takes the whole text. Blank output leaves "()"
  // in the journal line.
  std::string_view first = trimmed.substr(0, trimmed.find('\n'));
  diag << "node storage: " << (present ? "DRBD metadata present on " : "no DRBD metadata on ")
       << device << " (" << first << ")\n";
  return present;
}

base::Status loneNode(const RunCheckedFunc& run, bool present, const nodestorage::Spec& spec) {
  if (!present) return {};
  // Wiping needs exactly this word. With any other value, the empty one included, metadata that is
  // present leads to the refusal below.
  if (spec.resource.convert == "disable") {
    if (base::Status wiped = run("drbdmeta",
                                 [&] {
                                   std::vector<std::string> args{"--force"};
                                   for (std::string& a : metaArgs(spec, "wipe-md"))
                                     args.push_back(std::move(a));
                                   return args;
                                 }());
        !wiped) {
      return wiped;
    }
    base::Result<std::string> res = ResPath(spec.resource.name);
    if (!res) return base::Fail(res.error());
    // Removed only once the wipe has succeeded, so a failed wipe leaves the resource file in
    // place. With -f a file that is already gone is no error.
    return run("rm", {"-f", *res});
  }
  return base::Fail(base::Errorf(
      "node storage: {} holds DRBD metadata but the spec says this node is alone -- refusing to "
      "bring the volume up outside the flock that metadata belongs to (a forgotten pairing? "
      "restore it, or convert explicitly)",
      metaDevice(spec)));
}

base::Status nodeStorage(const base::Context& ctx, Executor& executor,
                         const nodestorage::Spec& spec, std::ostream& diag) {
  const RunCheckedFunc run = storageRunner(ctx, executor);
  const nodestorage::Resource& resource = spec.resource;
  if (spec.TierCount() > 0) {
    if (base::Status loaded = run("modprobe", {"dm-mirror"}); !loaded) return loaded;
  }
  bool fresh = false;
  // A missing list becomes an empty one, so a node without tiers skips the loop and `fresh` stays
  // false.
  for (const nodestorage::Tier& tier : spec.tiers.value_or(std::vector<nodestorage::Tier>{})) {
    base::Result<bool> built = buildTier(ctx, executor, run, resource.max_peers, tier);
    if (!built) return base::Fail(base::Wrapf(built.error(), "tier {}", tier.name));
    // Other tiers may be built in this run too, but just the data tier decides about the file
    // system and the probe.
    if (tier.name == kDataTier) fresh = *built;
  }
  const nodestorage::Tier* data = dataTier(spec);
  // `fresh` can be true only if a tier named "data" was built, so `data` is not null inside. mkfs
  // -f overwrites what it finds, hence the limit to a volume built in this run. A member that
  // joins has fresh_init false and gets no file system here.
  if (fresh && resource.fresh_init) {
    if (base::Status made =
            run("mkfs.btrfs", {"-f", "--nodesize", "16384", "--sectorsize", "4096", "--metadata",
                               "dup", "--data", "single", "--csum", "crc32c", "--features",
                               "extref,skinny-metadata,no-holes,free-space-tree,block-group-"
                               "tree,squota",
                               data->Mapper()});
        !made) {
      return made;
    }
  }
  // The promotion-hold scripts read the topology; the units read the resource's name.
  const std::string topology = std::string("PELMOR_TOPOLOGY=") +
                               (resource.replicated ? "flock" : "alone") +
                               "\nPELMOR_RESOURCE=" + resource.name + "\n";
  if (base::Status written = writeRunFile(executor, kTopologyPath, topology); !written) {
    return written;
  }
  // Reads as (fresh || diskless) ? false : probe. A volume just built holds no metadata yet, and a
  // diskless node has no device to probe.
  const bool present =
      fresh || resource.diskless ? false : metadataPresent(ctx, executor, spec, diag);
  if (!resource.replicated) return loneNode(run, present, spec);

  base::Result<std::string> res = ResPath(resource.name);
  if (!res) return base::Fail(res.error());
  // Written before drbdadm runs, since drbdadm finds the resource by name in this file.
  if (base::Status written = writeRunFile(executor, *res, resource.config); !written) {
    return written;
  }
  // create-md --force replaces metadata without asking, so it must not run when some is present.
  // `present` is false for a diskless node as well, which is why that is tested separately.
  if (!resource.diskless && !present) {
    if (base::Status created =
            run("drbdadm", {"create-md", "--max-peers=" + std::to_string(resource.max_peers),
                            "--force", resource.name});
        !created) {
      return created;
    }
    // Nested under create-md on purpose: at a later boot the metadata is found, and a seed whose
    // specification still says fresh_init does not get a new UUID again.
    if (resource.fresh_init) {
      // The order matters: `up` attaches the disk that new-current-uuid works on, and `disconnect`
      // cuts the peers off before the UUID changes. The "/0" names volume 0 of the resource.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"up", resource.name},
            std::vector<std::string>{"disconnect", resource.name},
            std::vector<std::string>{"new-current-uuid", "--clear-bitmap", resource.name + "/0"}}) {
        if (base::Status ran = run("drbdadm", args); !ran) return ran;
      }
    }
  }
  // The shared end of replicated nodes, diskless ones included: the target is started whether the
  // metadata was found or just made.
  return run("systemctl", {"start", "drbd@" + resource.name + ".target"});
}

}  // namespace internal

}  // namespace pelmor::guestagent
