// The process environment as the configuration reads and extends it, behind an interface so that
// tests hand the configuration an environment of their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::host {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; a variable set to the empty string is present.
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  virtual void Set(std::string_view name, std::string_view value) = 0;

  // The value, or "" when absent.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }
};

// The real process environment. Every instance shares one lock, so that configuration loads in
// several tasks of the process do not race one another.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override;
  void Set(std::string_view name, std::string_view value) override;
};

// An environment held in a map: for tests, and for reading another node's folder.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> Lookup(std::string_view name) const override;
  void Set(std::string_view name, std::string_view value) override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace pelmor::host
