#include "dashboard/page_set.h"

#include <atomic>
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

// Replaces each "{{> name}}" of `name`'s text by that template, itself expanded, so that every
// template parses once into a renderer of its own (the library would parse a partial again at
// each use).
base::Result<std::string> Expand(const std::map<std::string, std::string, std::less<>>& texts,
                                 const std::string& name, int depth) {
  static const std::regex partial(R"(\{\{>\s*([A-Za-z0-9_-]+)\s*\}\})");
  if (depth > 16) return base::Fail(base::Errorf("template {} includes itself", name));
  const std::string& text = texts.find(name)->second;
  std::string out;
  auto from = text.cbegin();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), partial);
       it != std::sregex_iterator(); ++it) {
    const std::string included = (*it)[1];
    if (!texts.contains(included)) {
      return base::Fail(base::Errorf("template {}: no template {}", name, included));
    }
    base::Result<std::string> body = Expand(texts, included, depth + 1);
    if (!body) return body;
    out.append(from, (*it)[0].first);
    out += *body;
    from = (*it)[0].second;
  }
  out.append(from, text.cend());
  return out;
}

std::atomic<uint64_t> next_serial{1};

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
  std::map<std::string, std::string, std::less<>> expanded;
  for (const auto& [name, text] : set->texts_) {
    base::Result<std::string> whole = Expand(set->texts_, name, 0);
    if (!whole) return base::Fail(whole.error());
    mustache::mustache tmpl(*whole);
    if (!tmpl.is_valid()) {
      return base::Fail(base::Errorf("template {}: {}", name, tmpl.error_message()));
    }
    expanded.emplace(name, std::move(*whole));
  }
  set->texts_ = std::move(expanded);
  set->serial_ = next_serial++;
  return set;
}

bool PageSet::Has(std::string_view name) const { return texts_.contains(name); }

base::Result<std::string> PageSet::Execute(std::string_view name, PageData data) const {
  auto found = texts_.find(name);
  if (found == texts_.end()) {
    return base::Fail(base::Errorf("no template {}", name));
  }
  // A renderer is not safe to share between requests running at once, so each thread keeps its
  // own, parsed at its first use; the set's serial tells sets apart across their lifetimes.
  thread_local std::map<std::pair<uint64_t, std::string>, std::unique_ptr<mustache::mustache>>
      renderers;
  auto& slot = renderers[{serial_, found->first}];
  if (!slot) slot = std::make_unique<mustache::mustache>(found->second);
  std::string out = slot->render(data);
  if (!slot->is_valid()) {
    base::Error error = base::Errorf("{}", slot->error_message());
    slot.reset();  // it keeps its error
    return base::Fail(error);
  }
  return out;
}

}  // namespace pelmor::dashboard
