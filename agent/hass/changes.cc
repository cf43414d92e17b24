/*
 * Compares two snapshots of Home Assistant's files and words the differences for people. Detect
 * turns each snapshot into maps of custom integrations and config entries, compares them and
 * returns finished phrases, which Sentence joins. Resets picks out newly appeared corrupt files by
 * name, and ResetPhrase turns such names into a sentence of its own. Nothing is kept between
 * calls, and JSON that does not decode never fails a call: a fallback value takes its place.
 */
#include "agent/hass/changes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/utf8.h"

namespace pelmor::hass {
namespace internal {
namespace {

// Tested before each character is added, so it is the point where clean stops and not a hard limit
// on the result.
constexpr size_t kCleanBytes = 60;
// Both dots belong to the mark: "auth.corrupt.1" carries it, a name that merely ends in ".corrupt"
// does not.
constexpr std::string_view kCorruptMark = ".corrupt.";

// What Detect compares and prints, already passed through clean; CustomManifest holds the raw
// strings.
struct Custom {
  std::string name;
  std::string version;
};

struct CustomManifest {
  std::string name;
  std::string version;
};
PELMOR_JSON_FIELDS(CustomManifest, (name, "name"), (version, "version"));

struct StoredEntry {
  std::string domain;
  std::string title;
};
PELMOR_JSON_FIELDS(StoredEntry, (domain, "domain"), (title, "title"));
struct StoredEntries {
  std::vector<StoredEntry> entries;
};
PELMOR_JSON_FIELDS(StoredEntries, (entries, "entries"));
struct StoredConfigEntries {
  StoredEntries data;
};
PELMOR_JSON_FIELDS(StoredConfigEntries, (data, "data"));

// Custom integrations by their folder under custom_components.
std::map<std::string, Custom> customs(const Snapshot& snapshot) {
  constexpr std::string_view kPrefix = "custom_components/";
  constexpr std::string_view kSuffix = "/manifest.json";
  std::map<std::string, Custom> found;
  for (const auto& [path, data] : snapshot) {
    if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) continue;
    std::string folder = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    // A folder is a single path part: custom_components/hacs/manifest.json gives hacs, and
    // manifests nested deeper are skipped.
    if (folder.empty() || folder.find('/') != std::string::npos) continue;
    // A manifest that does not decode still counts as installed, under its folder's name and with
    // an empty version.
    CustomManifest manifest = base::DecodeJson<CustomManifest>(data).value_or(CustomManifest{});
    Custom custom{clean(manifest.name.empty() ? folder : manifest.name), clean(manifest.version)};
    found.emplace(std::move(folder), std::move(custom));
  }
  return found;
}

// Config-entry integrations: domain -> display name; the first entry of a domain wins.
std::map<std::string, std::string> integrations(const Snapshot& snapshot) {
  std::map<std::string, std::string> found;
  auto it = snapshot.find(".storage/core.config_entries");
  if (it == snapshot.end()) return found;
  base::Result<StoredConfigEntries> stored = base::DecodeJson<StoredConfigEntries>(it->second);
  // Treated like a missing file: this side then has no integrations for Detect to compare.
  if (!stored) return found;
  for (const StoredEntry& entry : stored->data.entries) {
    if (entry.domain.empty()) continue;
    // emplace keeps what is already there, so an untitled mqtt entry followed by one titled
    // "second" stays "mqtt".
    found.emplace(entry.domain, clean(entry.title.empty() ? entry.domain : entry.title));
  }
  return found;
}

// Names one or two items and only counts more, as in "Installed 3 custom integrations". The
// qualifier must bring its own leading space.
void appendGroup(std::vector<std::string>& groups, std::string_view verb,
                 const std::vector<std::string>& items, std::string_view noun,
                 std::string_view qualifier) {
  if (items.empty()) return;
  if (items.size() == 1) {
    groups.push_back(fmt::format("{} {}{}", verb, items[0], qualifier));
  } else if (items.size() == 2) {
    groups.push_back(fmt::format("{} {} and {}{}", verb, items[0], items[1], qualifier));
  } else {
    groups.push_back(fmt::format("{} {} {}{}", verb, items.size(), noun, qualifier));
  }
}

bool changed(const Snapshot& older, const Snapshot& newer, const std::string& key) {
  auto a = older.find(key);
  auto b = newer.find(key);
  // With a side missing, the file changed only if the other side has it. An empty file against
  // none is therefore a change; a key in neither is not.
  if (a == older.end() || b == newer.end()) return (a == older.end()) != (b == newer.end());
  return a->second != b->second;
}

// Empty for a file without words of its own, which makes ResetPhrase fall back to the cleaned file
// name.
std::string_view resetWords(std::string_view file) {
  static const std::map<std::string_view, std::string_view> kWhat = {
      {"core.config_entries", "integrations"},
      {"core.entity_registry", "entities"},
      {"auth", "users and logins"},
      {"home-assistant_v2.db", "history"},
  };
  auto it = kWhat.find(file);
  return it == kWhat.end() ? std::string_view() : it->second;
}

}  // namespace

std::string clean(std::string_view text) {
  std::string out;
  while (!text.empty() && out.size() < kCleanBytes) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.width);
    // Tested on decoded characters, not bytes, since 0x80 to 0x9F also occur as bytes inside
    // ordinary UTF-8 characters.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) continue;
    base::AppendRune(out, r.rune);
  }
  return out;
}

}  // namespace internal

std::vector<std::string> Detect(const Snapshot& older, const Snapshot& newer, bool clock) {
  using internal::appendGroup;
  std::vector<std::string> groups;
  const std::string_view qualifier = clock ? " (takes effect at next restart)" : "";

  const auto old_customs = internal::customs(older);
  const auto new_customs = internal::customs(newer);
  std::vector<std::string> installed, updated, removed;
  // Matched by folder, so a new display name with the same version is not reported.
  for (const auto& [folder, custom] : new_customs) {
    auto it = old_customs.find(folder);
    if (it == old_customs.end()) {
      installed.push_back(custom.name);
    } else if (it->second.version != custom.version) {
      updated.push_back(custom.name + " to " + custom.version);
    }
  }
  for (const auto& [folder, custom] : old_customs) {
    if (!new_customs.contains(folder)) removed.push_back(custom.name);
  }
  // No qualifier here even when clock is set; only updates and removals of custom integrations
  // carry it.
  appendGroup(groups, "Installed", installed, "custom integrations", "");
  appendGroup(groups, "Updated", updated, "custom integrations", qualifier);
  appendGroup(groups, "Removed", removed, "custom integrations", qualifier);

  const auto old_entries = internal::integrations(older);
  const auto new_entries = internal::integrations(newer);
  std::vector<std::string> added, dropped;
  for (const auto& [domain, title] : new_entries) {
    if (!old_entries.contains(domain)) added.push_back("the " + title + " integration");
  }
  for (const auto& [domain, title] : old_entries) {
    if (!new_entries.contains(domain)) dropped.push_back("the " + title + " integration");
  }
  appendGroup(groups, "Added", added, "integrations", "");
  appendGroup(groups, "Removed", dropped, "integrations", "");

  // A set, so files that share a label are told once, and the labels come out in sorted order.
  std::set<std::string> labels;
  for (const internal::WatchedYAML& watched : internal::kSignalYAML) {
    if (internal::changed(older, newer, std::string(watched.file))) {
      labels.emplace(watched.label);
    }
  }
  // Package files are found by prefix, not from a list, so the keys of both sides are gathered;
  // one that was added or deleted is then seen too.
  std::set<std::string> keys;
  for (const auto& [key, data] : older) keys.insert(key);
  for (const auto& [key, data] : newer) keys.insert(key);
  for (const std::string& key : keys) {
    if (key.starts_with("packages/") && internal::changed(older, newer, key)) {
      // Borrows the first watched label, so a changed package beside a changed configuration.yaml
      // still gives a single "Changed configuration".
      labels.emplace(internal::kSignalYAML[0].label);
    }
  }
  groups.insert(groups.end(), labels.begin(), labels.end());
  return groups;
}

// Only the first group keeps its capital: "Removed HACS" and "Added the mqtt integration" become
// "Removed HACS, added the mqtt integration".
std::string Sentence(const std::vector<std::string>& groups) {
  std::string sentence;
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string group = groups[i];
    if (i > 0) {
      sentence += ", ";
      // Every group begins with one of the verbs above, all ASCII.
      if (!group.empty() && group[0] >= 'A' && group[0] <= 'Z') group[0] += 'a' - 'A';
    }
    sentence += group;
  }
  return sentence;
}

std::vector<std::string> Resets(const Snapshot& older, const Snapshot& newer) {
  std::vector<std::string> fresh;
  for (const auto& [key, data] : newer) {
    if (key.find(internal::kCorruptMark) != std::string::npos && !older.contains(key)) {
      fresh.push_back(key);
    }
  }
  return fresh;
}

std::string ResetPhrase(std::vector<std::string> corrupt) {
  // Fixes the order of the words whatever order the caller used; the leading dot puts .storage
  // files ahead of home-assistant_v2.db.
  std::sort(corrupt.begin(), corrupt.end());
  std::vector<std::string> words;
  for (std::string_view entry : corrupt) {
    if (entry.starts_with(".storage/")) entry.remove_prefix(9);
    size_t mark = entry.find(internal::kCorruptMark);
    if (mark == std::string_view::npos) continue;
    std::string_view file = entry.substr(0, mark);
    if (file.find('/') != std::string_view::npos) continue;
    std::string_view known = internal::resetWords(file);
    std::string said = known.empty() ? internal::clean(file) : std::string(known);
    // Compared by wording, so two corrupt auth files from different days are told once as "users
    // and logins".
    if (std::find(words.begin(), words.end(), said) == words.end()) words.push_back(said);
  }
  if (words.empty()) return "";
  // Copied before pop_back destroys it; the rest are joined by commas, giving "a, b and c".
  std::string list = words.back();
  if (words.size() > 1) {
    words.pop_back();
    list = fmt::format("{} and {}", fmt::join(words, ", "), list);
  }
  return "Home Assistant could not read its " + list + " and started without them";
}

}  // namespace pelmor::hass
