// A ShellLink that records its calls in order, any of which can be made to fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/platform/shell_link.h"

namespace pelmor::testing {

class FakeShellLink final : public platform::ShellLink {
 public:
  base::Status SetPath(const std::string& v) override { return call("path " + v); }
  base::Status SetArguments(const std::string& v) override { return call("arguments " + v); }
  base::Status SetWorkingDirectory(const std::string& v) override { return call("directory " + v); }
  base::Status SetIconLocation(const std::string& v, int index) override {
    return call("icon " + v + "," + std::to_string(index));
  }
  base::Status SetDescription(const std::string& v) override { return call("description " + v); }
  base::Status SetAppUserModelID(const std::string& v) override { return call("identity " + v); }
  base::Status Commit() override { return call("commit"); }
  base::Status Save(const std::string& v) override { return call("save " + v); }

  // Calls whose first word is a key fail with its HRESULT.
  std::map<std::string, int32_t> failing;
  std::vector<std::string> calls;

 private:
  base::Status call(std::string line) {
    calls.push_back(line);
    auto it = failing.find(line.substr(0, line.find(' ')));
    return it == failing.end() ? base::Status{} : platform::FromHRESULT(it->second);
  }
};

}  // namespace pelmor::testing
