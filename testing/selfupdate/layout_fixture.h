// The layout under test: a Base and run folder in a fresh temporary folder, over a filesystem that
// fails a chosen rename or folder flush, with helpers that commit and stage releases.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "agent/selfupdate/layout.h"
#include "shared/atomicfile/filesystem.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

namespace afs = atomicfile::internal;
using selfupdate::Layout;

// Fails the n-th rename or folder flush (counted together, from 1), once.
class FaultyFilesystem final : public afs::ForwardingFilesystem {
 public:
  FaultyFilesystem();
  int fail_at = 0;
  int seen = 0;
  bool fail_remove_all = false;

  base::Status rename(const std::string& from, const std::string& to) override;
  base::Result<std::unique_ptr<afs::Handle>> openDir(const std::string& path) override;
  base::Status removeAll(const std::string& path) override;

 private:
  bool hit();
};

std::string read(const std::string& path);
void write(const std::string& path, std::string_view data);
afs::Fill bytes(std::string data);

class LayoutTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string base_ = dir_.Path("agent");
  FaultyFilesystem faulty_;
  Layout layout_ = selfupdate::New(base_ + "/", dir_.Path("run//"), &faulty_);

  void SetUp() override;
  // A committed release `r`: agent, manifest and both trees linked.
  void commit(const std::string& r);
  // Release `r` staged in full.
  void stage(const std::string& r);
  // The release every member names, or "mixed".
  std::string release();
};

}  // namespace pelmor::testing
