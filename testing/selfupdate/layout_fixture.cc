/*
 * Builds releases in a temporary folder and makes chosen filesystem steps fail. The commit helper
 * writes the live files and links directly, past the faulty filesystem, while stage goes through
 * the layout's own Stage calls, which are given it. Afterwards release reads the live members back
 * and tells whether they belong together.
 */
#include "testing/selfupdate/layout_fixture.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pelmor::testing {

namespace fs = std::filesystem;

FaultyFilesystem::FaultyFilesystem() : ForwardingFilesystem(afs::systemFilesystem()) {}

base::Status FaultyFilesystem::rename(const std::string& from, const std::string& to) {
  // The fault comes before forwarding, so a failed rename leaves both paths as they were.
  if (hit()) return base::Fail(base::Error::FromErrno(EIO, "rename", from + " " + to));
  return ForwardingFilesystem::rename(from, to);
}

base::Result<std::unique_ptr<afs::Handle>> FaultyFilesystem::openDir(const std::string& path) {
  if (hit()) return base::Fail(base::Error::FromErrno(EIO, "open", path));
  return ForwardingFilesystem::openDir(path);
}

base::Status FaultyFilesystem::removeAll(const std::string& path) {
  if (fail_remove_all) {
    // Half-way: one file gone, the rest held (as a file held open on Windows).
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      if (e.is_regular_file()) {
        fs::remove(e.path());
        break;
      }
    }
    return base::Fail(base::Error::FromErrno(EBUSY, "unlinkat", path));
  }
  return ForwardingFilesystem::removeAll(path);
}

// While fail_at is 0 nothing is counted, so counting starts once it is set. With fail_at 2 the
// first step passes, the second fails, and the third makes seen 3 and passes again. Set seen back
// to 0 to arm another fault.
bool FaultyFilesystem::hit() { return fail_at != 0 && ++seen == fail_at; }

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::string& path, std::string_view data) { std::ofstream(path) << data; }

afs::Fill bytes(std::string data) {
  // Holds its own copy of the data, since the sink is supplied after this function has returned.
  return [data](const afs::Sink& sink) { return sink(data); };
}

void LayoutTest::SetUp() { fs::create_directories(base_); }

void LayoutTest::commit(const std::string& r) {
  write(layout_.AgentPath(), "agent " + r);
  write(layout_.ManifestPath(), "manifest " + r);
  fs::create_directories(layout_.QEMUTree(r));
  fs::create_directories(layout_.GuestTree(r));
  // The target is relative, so it resolves from the folder holding the link. An existing link
  // makes this throw, so commit needs a folder without one.
  fs::create_symlink("qemu-" + r, layout_.QEMUPath());
  fs::create_symlink("guest-" + r, layout_.GuestPath());
}

void LayoutTest::stage(const std::string& r) {
  ASSERT_TRUE(layout_.StageNext(bytes("agent " + r)));
  ASSERT_TRUE(layout_.StageNextManifest("manifest " + r));
  ASSERT_TRUE(layout_.StageNextTray(bytes("tray " + r)));
  fs::create_directories(layout_.QEMUTree(r));
  fs::create_directories(layout_.GuestTree(r));
  ASSERT_TRUE(layout_.StageNextQEMU(layout_.QEMUTree(r)));
  ASSERT_TRUE(layout_.StageNextGuest(layout_.GuestTree(r)));
}

std::string LayoutTest::release() {
  // Drops the six characters of "agent ", so "agent r1" gives "r1", which the other members must
  // then match.
  std::string agent = read(layout_.AgentPath()).substr(6);
  bool whole = read(layout_.ManifestPath()) == "manifest " + agent &&
               layout_.CommittedQEMUTree() == layout_.QEMUTree(agent) &&
               layout_.CommittedGuestTree() == layout_.GuestTree(agent);
  return whole ? agent : "mixed";
}

}  // namespace pelmor::testing
