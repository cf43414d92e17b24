#include "dashboard/page_set.h"

#include <kainjow/mustache.hpp>
#include <regex>

namespace pelmor::dashboard {

namespace mustache = kainjow::mustache;

PageSet::~PageSet() = default;

namespace {

// Unescaped output is for trusted script text only; anything else goes through escaping.
base::Status CheckUnescaped(std::string_view file, std::string_view text) {
  static const std::regex unescaped(R"(\{\{\s*(\{|&)\s*([^}\s]*))");
  const std::string body(text);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), unescaped);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    if (name != "theme" && name != "drawer") {
      return base::Fail(base::Errorf("template {}: {} is written unescaped", file, name));
    }
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<PageSet>> PageSet::Parse(const TemplateFile* files, size_t count) {
  static const std::regex marker(R"(\{\{!\s*template\s+([A-Za-z0-9_-]+)\s*\}\}[ \t]*\n?)");
  std::unique_ptr<PageSet> set(new PageSet());
  for (size_t i = 0; i < count; ++i) {
    const std::string text(files[i].text);
    if (base::Status ok = CheckUnescaped(files[i].name, text); !ok) return base::Fail(ok.error());
    std::smatch m;
    std::string name;
    std::string::const_iterator from = text.begin();
    auto add = [&](std::string::const_iterator end) -> base::Status {
      if (name.empty()) return {};
      if (!set->texts_.emplace(name, std::string(from, end)).second) {
        return base::Fail(base::Errorf("template {}: {} is defined twice", files[i].name, name));
      }
      return {};
    };
    auto it = text.cbegin();
    while (std::regex_search(it, text.cend(), m, marker)) {
      if (base::Status ok = add(m[0].first); !ok) return base::Fail(ok.error());
      name = m[1];
      from = m[0].second;
      it = m[0].second;
    }
    if (base::Status ok = add(text.cend()); !ok) return base::Fail(ok.error());
  }
  for (const auto& [name, text] : set->texts_) {
    mustache::mustache tmpl(text);
    if (!tmpl.is_valid()) {
      return base::Fail(base::Errorf("template {}: {}", name, tmpl.error_message()));
    }
  }
  return set;
}

bool PageSet::Has(std::string_view name) const { return texts_.contains(name); }

base::Result<std::string> PageSet::Execute(std::string_view name, PageData data) const {
  auto found = texts_.find(name);
  if (found == texts_.end()) {
    return base::Fail(base::Errorf("no template {}", name));
  }
  // Named templates reach each other as partials; the page's data stays on top of the stack.
  for (const auto& [partial, text] : texts_) {
    const std::string* body = &text;
    data.set(partial, mustache::partial([body] { return *body; }));
  }
  // A renderer keeps its error state, so each execution has its own (requests run at once).
  mustache::mustache tmpl(found->second);
  std::string out = tmpl.render(data);
  if (!tmpl.is_valid()) return base::Fail(base::Errorf("{}", tmpl.error_message()));
  return out;
}

}  // namespace pelmor::dashboard
