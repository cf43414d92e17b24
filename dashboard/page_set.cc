#include "dashboard/page_set.h"

#include <algorithm>
#include <atomic>
#include <kainjow/mustache.hpp>
#include <optional>
#include <string_view>

namespace pelmor::dashboard {

namespace mustache = kainjow::mustache;

PageSet::~PageSet() = default;

namespace {

// The tags the set reads itself are found by scanning, not by regular expressions: the program
// parses every template at each start, and std::regex made that most of a slow guest's start.

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A cursor over a template's text.
struct Scan {
  std::string_view text;
  size_t at;

  bool done() const { return at >= text.size(); }
  void spaces() {
    while (!done() && isSpace(text[at])) ++at;
  }
  bool literal(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  // One or more name characters; empty when there are none.
  std::string_view name() {
    const size_t from = at;
    while (!done() && isNameChar(text[at])) ++at;
    return text.substr(from, at - from);
  }
};

// A tag found in a text: where it begins and ends, and the name it holds.
struct Tag {
  size_t begin, end;
  std::string_view name;
};

// The first tag from `from` on that `read` accepts; `read` starts just after a "{{" and returns
// false when what follows is not its tag. Every "{{" is tried in turn, overlapping ones too.
template <typename Read>
std::optional<Tag> findTag(std::string_view text, size_t from, Read read) {
  for (size_t open = text.find("{{", from); open != std::string_view::npos;
       open = text.find("{{", open + 1)) {
    Scan scan{text, open + 2};
    std::string_view name;
    if (read(scan, name)) return Tag{open, scan.at, name};
  }
  return std::nullopt;
}

// {{{name or {{&name, with spaces anywhere between.
bool readUnescaped(Scan& s, std::string_view& name) {
  s.spaces();
  if (!s.literal("{") && !s.literal("&")) return false;
  s.spaces();
  const size_t from = s.at;
  while (!s.done() && s.text[s.at] != '}' && !isSpace(s.text[s.at])) ++s.at;
  name = s.text.substr(from, s.at - from);
  return true;
}

// {{> name}}
bool readPartial(Scan& s, std::string_view& name) {
  if (!s.literal(">")) return false;
  s.spaces();
  name = s.name();
  if (name.empty()) return false;
  s.spaces();
  return s.literal("}}");
}

// {{! template name}} and the rest of its line when only blanks follow.
bool readMarker(Scan& s, std::string_view& name) {
  if (!s.literal("!")) return false;
  s.spaces();
  if (!s.literal("template") || s.done() || !isSpace(s.text[s.at])) return false;
  s.spaces();
  name = s.name();
  if (name.empty()) return false;
  s.spaces();
  if (!s.literal("}}")) return false;
  while (!s.done() && (s.text[s.at] == ' ' || s.text[s.at] == '\t')) ++s.at;
  s.literal("\n");
  return true;
}

// Unescaped output is for trusted script text only; anything else goes through escaping.
base::Status CheckUnescaped(std::string_view file, std::string_view text) {
  for (std::optional<Tag> tag = findTag(text, 0, readUnescaped); tag;
       tag = findTag(text, tag->end, readUnescaped)) {
    if (tag->name != "theme" && tag->name != "drawer") {
      return base::Fail(base::Errorf("template {}: {} is written unescaped", file, tag->name));
    }
  }
  return {};
}

// Replaces each "{{> name}}" of `name`'s text by that template, itself expanded, so that every
// template parses once into a renderer of its own (the library would parse a partial again at
// each use).
base::Result<std::string> Expand(const std::map<std::string, std::string, std::less<>>& texts,
                                 const std::string& name, int depth) {
  if (depth > 16) return base::Fail(base::Errorf("template {} includes itself", name));
  const std::string_view text = texts.find(name)->second;
  std::string out;
  size_t from = 0;
  for (std::optional<Tag> tag = findTag(text, 0, readPartial); tag;
       tag = findTag(text, tag->end, readPartial)) {
    const std::string included(tag->name);
    if (!texts.contains(included)) {
      return base::Fail(base::Errorf("template {}: no template {}", name, included));
    }
    base::Result<std::string> body = Expand(texts, included, depth + 1);
    if (!body) return body;
    out.append(text.substr(from, tag->begin - from));
    out += *body;
    from = tag->end;
  }
  out.append(text.substr(from));
  return out;
}

std::atomic<uint64_t> next_serial{1};

}  // namespace

namespace internal {

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t from = 0;
  for (size_t at = text.find_first_of("&<>\"'"); at != std::string::npos;
       at = text.find_first_of("&<>\"'", from)) {
    out.append(text, from, at - from);
    switch (text[at]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += "&apos;";
        break;
    }
    from = at + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace internal

base::Result<std::unique_ptr<PageSet>> PageSet::Parse(const TemplateFile* files, size_t count) {
  std::unique_ptr<PageSet> set(new PageSet());
  for (size_t i = 0; i < count; ++i) {
    const std::string_view text(files[i].text);
    if (base::Status ok = CheckUnescaped(files[i].name, text); !ok) return base::Fail(ok.error());
    std::string name;
    size_t from = 0;
    auto add = [&](size_t end) -> base::Status {
      if (name.empty()) return {};
      if (!set->texts_.emplace(name, std::string(text.substr(from, end - from))).second) {
        return base::Fail(base::Errorf("template {}: {} is defined twice", files[i].name, name));
      }
      return {};
    };
    for (std::optional<Tag> tag = findTag(text, 0, readMarker); tag;
         tag = findTag(text, tag->end, readMarker)) {
      if (base::Status ok = add(tag->begin); !ok) return base::Fail(ok.error());
      name = std::string(tag->name);
      from = tag->end;
    }
    if (base::Status ok = add(text.size()); !ok) return base::Fail(ok.error());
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
  struct Renderer {
    std::unique_ptr<mustache::mustache> tmpl;
    size_t last_size = 0;  // the last page's, room for the next one from the start
  };
  thread_local std::map<std::pair<uint64_t, std::string>, Renderer> renderers;
  Renderer& slot = renderers[{serial_, found->first}];
  if (!slot.tmpl) {
    slot.tmpl = std::make_unique<mustache::mustache>(found->second);
    slot.tmpl->set_custom_escape(internal::htmlEscape);
  }
  // Straight into the page, not through a string stream and a copy of what it holds.
  std::string out;
  out.reserve(std::max(slot.last_size, found->second.size()));
  slot.tmpl->render(data, [&out](const std::string& piece) { out += piece; });
  if (!slot.tmpl->is_valid()) {
    base::Error error = base::Errorf("{}", slot.tmpl->error_message());
    slot.tmpl.reset();  // it keeps its error
    return base::Fail(error);
  }
  slot.last_size = out.size();
  return out;
}

}  // namespace pelmor::dashboard
