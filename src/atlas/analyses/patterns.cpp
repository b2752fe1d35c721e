// The six detectors. Every word test is made on lower-cased names and is a plain substring,
// prefix or suffix test: "thread_pool" contains "read", "created_at" contains "create".
#include "atlas/analyses/patterns.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/unicode_text.h"

namespace tovik::atlas::analyses {
namespace {

// Matching is by substring, so "budget_total" counts as "get" and "unlisted" counts as "list".
constexpr std::string_view kCrudVerbs[] = {"create", "read", "get", "update", "delete", "remove", "list", "find"};
constexpr std::string_view kRepositoryNameWords[] = {"repository", "repo", "dao", "store"};
// There are seven words, which is the 7 that detect_repositories divides by. Each word found adds
// 0.6/7 ≈ 0.086. A name like "find_by_id" matches both "find" and "find_by".
constexpr std::string_view kRepositoryMethodWords[] = {"find", "save", "delete", "get_by", "find_by", "query", "fetch"};
constexpr std::string_view kFactoryNameWords[] = {"factory", "builder", "creator"};
// These are tested as prefixes of lower-cased method names, so "news_feed" counts for "new".
constexpr std::string_view kFactoryPrefixes[] = {"create", "make", "build", "new", "get_instance", "produce"};
constexpr std::string_view kServiceSuffixes[] = {"service", "manager", "handler", "controller"};
// Once lower-cased, every entry contains "instance", so a name matches exactly when it contains
// "instance".
constexpr std::string_view kSingletonWords[] = {"get_instance", "instance", "_instance", "getInstance"};

/// A CRUD finding needs more than this many verbs.
constexpr size_t kMinCrudIndicators = 3;
/// A module needs at least this many functions to be looked at.
constexpr size_t kMinModuleFunctions = 3;
// Each distinct CRUD verb adds 0.25. Three verbs give 0.75, and four or more reach the cap of 1.0.
constexpr double kIndicatorWeight = 0.25;
constexpr double kRepositoryNameScore = 0.4;
constexpr double kRepositoryMethodWeight = 0.6;
constexpr double kFactoryNameScore = 0.5;
constexpr double kFactoryPrefixCap = 0.5;
constexpr double kServiceBase = 0.6;
constexpr double kServiceSizeCap = 0.4;
constexpr double kSingletonConfidence = 0.7;
/// The repository and factory detectors report from this score on.
constexpr double kReportScore = 0.5;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// N is deduced from the array, so each word table is passed without a separate length.
template <size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  return std::ranges::any_of(words, [&](std::string_view w) { return contains(text, w); });
}

/// Lower-cased symbol names of `members`.
std::vector<std::string> lower_names(const std::vector<const Artifact*>& members) {
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const Artifact* a : members) names.push_back(core::to_lower_full(a->symbol_name));
  return names;
}

/// The CRUD verbs that at least one name contains, in verb order.
std::vector<std::string> crud_indicators(const std::vector<std::string>& names) {
  // Each verb counts once however many names contain it. "create_user", "get_user" and
  // "list_users" give create, get and list.
  std::vector<std::string> found;
  for (std::string_view verb : kCrudVerbs) {
    if (std::ranges::any_of(names, [&](const std::string& n) { return contains(n, verb); })) {
      found.emplace_back(verb);
    }
  }
  return found;
}

std::vector<std::string> qualified_names(const std::vector<const Artifact*>& members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const Artifact* a : members) out.push_back(a->qualified_name);
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

/// The file name of `path` without its last extension: "users" for "app/services/users.py", a
/// name whose only "." leads (".env") whole, and the whole path when it names no file ("", "/",
/// "a/..").
std::string module_name(std::string_view path) {
  std::string_view trimmed = path;
  // Trailing separators and "." components do not name the file.
  while (true) {
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (trimmed.ends_with("/.")) {
      trimmed.remove_suffix(2);
      continue;
    }
    break;
  }
  const size_t slash = trimmed.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // No file name is left for "", "/" or "a/..", so the original path is returned unchanged.
  if (file.empty() || file == "." || file == ".." || file == "/") return std::string(path);
  const size_t dot = file.rfind('.');
  // A leading dot stays part of the name, and a name without a dot is kept whole. Otherwise only
  // the last extension goes, so "archive.tar.gz" gives "archive.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(file);
  return std::string(file.substr(0, dot));
}

// Non-CRUD findings carry no members or indicators. The file is the first member's; groups are
// only created along with a member, so one always exists.
DetectedPattern plain_finding(PatternType type, const ClassGroup& group, double confidence, std::string explanation) {
  return DetectedPattern{type, group.class_name, group.members.front()->file_path, confidence, {}, {},
                         std::move(explanation)};
}

void detect_class_crud(const std::vector<ClassGroup>& groups, std::vector<DetectedPattern>& out) {
  for (const ClassGroup& group : groups) {
    std::vector<std::string> indicators = crud_indicators(lower_names(group.members));
    // A finding needs at least three distinct verbs, so three verbs are reported at confidence
    // 0.75.
    if (indicators.size() < kMinCrudIndicators) continue;
    const double confidence = std::min(static_cast<double>(indicators.size()) * kIndicatorWeight, 1.0);
    std::string explanation = fmt::format("Class '{}' implements CRUD operations: {}", group.class_name, join(indicators));
    out.push_back(DetectedPattern{PatternType::Crud, group.class_name, group.members.front()->file_path, confidence,
                                  qualified_names(group.members), std::move(indicators), std::move(explanation)});
  }
}

void detect_module_crud(std::span<const Artifact> artifacts, std::vector<DetectedPattern>& out) {
  // Modules are keyed by the file path text as stored and kept in first-appearance order. Only
  // function, async function and endpoint artifacts count, so methods never make a module CRUD.
  std::vector<std::pair<std::string_view, std::vector<const Artifact*>>> modules;
  std::unordered_map<std::string_view, size_t> module_of_file;
  for (const Artifact& a : artifacts) {
    if (a.kind != ArtifactKind::Function && a.kind != ArtifactKind::AsyncFunction && a.kind != ArtifactKind::Endpoint) {
      continue;
    }
    auto [it, added] = module_of_file.try_emplace(a.file_path, modules.size());
    if (added) modules.emplace_back(a.file_path, std::vector<const Artifact*>{});
    modules[it->second].second.push_back(&a);
  }
  for (const auto& [file, members] : modules) {
    // A file needs three such functions before its verbs are looked at at all.
    if (members.size() < kMinModuleFunctions) continue;
    std::vector<std::string> indicators = crud_indicators(lower_names(members));
    if (indicators.size() < kMinCrudIndicators) continue;
    const std::string name = module_name(file);
    const double confidence = std::min(static_cast<double>(indicators.size()) * kIndicatorWeight, 1.0);
    std::string explanation = fmt::format("Module '{}' implements CRUD operations: {}", name, join(indicators));
    out.push_back(DetectedPattern{PatternType::Crud, name, std::string(file), confidence, qualified_names(members),
                                  std::move(indicators), std::move(explanation)});
  }
}

void detect_repositories(const std::vector<ClassGroup>& groups, std::vector<DetectedPattern>& out) {
  for (const ClassGroup& group : groups) {
    const std::vector<std::string> names = lower_names(group.members);
    // Any repository word in the class name adds a flat 0.4, however many of the words match.
    const double name_score = contains_any(core::to_lower_full(group.class_name), kRepositoryNameWords)
                                  ? kRepositoryNameScore
                                  : 0.0;
    size_t count = 0;
    for (std::string_view word : kRepositoryMethodWords) {
      if (std::ranges::any_of(names, [&](const std::string& n) { return contains(n, word); })) ++count;
    }
    // For "UserRepo" with methods containing find, save and delete, the score is 0.4 + 3/7 × 0.6 ≈
    // 0.66, which is reported. Without a name word, six of the seven method words are needed
    // (about 0.51).
    const double score =
        std::min(name_score + (static_cast<double>(count) / 7.0) * kRepositoryMethodWeight, 1.0);
    if (score < kReportScore) continue;
    out.push_back(plain_finding(PatternType::Repository, group, score,
                                fmt::format("Class '{}' follows Repository pattern (data access abstraction)",
                                            group.class_name)));
  }
}

void detect_factories(const std::vector<ClassGroup>& groups, std::vector<DetectedPattern>& out) {
  for (const ClassGroup& group : groups) {
    const std::vector<std::string> names = lower_names(group.members);
    const double name_score =
        contains_any(core::to_lower_full(group.class_name), kFactoryNameWords) ? kFactoryNameScore : 0.0;
    size_t count = 0;
    for (std::string_view prefix : kFactoryPrefixes) {
      if (std::ranges::any_of(names, [&](const std::string& n) { return n.starts_with(prefix); })) ++count;
    }
    // A factory word in the name gives 0.5 on its own, so such a class is always reported. Without
    // one, the prefix share is capped at 0.5: two matching prefixes reach the threshold, and one
    // (1/3) does not.
    const double score = std::min(name_score + std::min(static_cast<double>(count) / 3.0, kFactoryPrefixCap), 1.0);
    if (score < kReportScore) continue;
    out.push_back(plain_finding(PatternType::Factory, group, score,
                                fmt::format("Class '{}' follows Factory pattern (object creation)", group.class_name)));
  }
}

void detect_service_layers(const std::vector<ClassGroup>& groups, std::vector<DetectedPattern>& out) {
  for (const ClassGroup& group : groups) {
    const std::string lower = core::to_lower_full(group.class_name);
    // This is a suffix test on the lower-cased name. "UserService" and "EventHandler" qualify, but
    // "ServiceRegistry" does not.
    if (!std::ranges::any_of(kServiceSuffixes, [&](std::string_view s) { return lower.ends_with(s); })) continue;
    const size_t n = group.members.size();
    // n counts every member of the group, which can include the class artifact itself, and that
    // same n appears in the explanation.
    if (n <= 1) continue;
    // Two members give 0.8, three give 0.9, and four or more give 1.0.
    const double confidence = std::min(static_cast<double>(n) / 10.0, kServiceSizeCap) + kServiceBase;
    out.push_back(plain_finding(PatternType::ServiceLayer, group, confidence,
                                fmt::format("Class '{}' is a service layer component ({} methods)", group.class_name, n)));
  }
}

void detect_singletons(const std::vector<ClassGroup>& groups, std::vector<DetectedPattern>& out) {
  std::vector<std::string> words;
  // The words are lower-cased once for all groups, to match the lower-cased names, so
  // "getInstance" becomes "getinstance".
  for (std::string_view w : kSingletonWords) words.push_back(core::to_lower_full(w));
  for (const ClassGroup& group : groups) {
    const std::vector<std::string> names = lower_names(group.members);
    const bool found = std::ranges::any_of(names, [&](const std::string& n) {
      return std::ranges::any_of(words, [&](const std::string& w) { return contains(n, w); });
    });
    if (!found) continue;
    out.push_back(plain_finding(PatternType::Singleton, group, kSingletonConfidence,
                                fmt::format("Class '{}' appears to implement Singleton pattern", group.class_name)));
  }
}

}  // namespace

// Groups are keyed by the bare class name and kept in first-appearance order, so same-named
// classes in different modules share a group. "app.models.User" and "app.models.User.save" both
// land in "User".
std::vector<ClassGroup> group_methods_by_class(std::span<const Artifact> artifacts) {
  std::vector<ClassGroup> groups;
  std::unordered_map<std::string, size_t> group_of_name;
  for (const Artifact& a : artifacts) {
    if (a.kind != ArtifactKind::Class && a.kind != ArtifactKind::Method) continue;
    const std::string_view qn = a.qualified_name;
    const size_t last_dot = qn.rfind('.');
    if (last_dot == std::string_view::npos) continue;  // one part only
    std::string_view class_name;
    if (a.kind == ArtifactKind::Class) {
      class_name = qn.substr(last_dot + 1);
    } else {
      const std::string_view before = qn.substr(0, last_dot);
      const size_t dot = before.rfind('.');
      // With only one dot, the method's first part is the class, so "User.save" gives "User".
      class_name = dot == std::string_view::npos ? before : before.substr(dot + 1);
    }
    auto [it, added] = group_of_name.try_emplace(std::string(class_name), groups.size());
    if (added) groups.push_back(ClassGroup{std::string(class_name), {}});
    groups[it->second].members.push_back(&a);
  }
  return groups;
}

std::vector<DetectedPattern> detect_architectural_patterns(std::span<const Artifact> artifacts,
                                                           double min_confidence) {
  std::vector<DetectedPattern> found;
  // Each class detector sees the same groups; building them once gives the same groups.
  const std::vector<ClassGroup> groups = group_methods_by_class(artifacts);
  // Findings come out in detector order: class CRUD, module CRUD, repository, factory, service
  // layer, then singleton.
  detect_class_crud(groups, found);
  detect_module_crud(artifacts, found);
  detect_repositories(groups, found);
  detect_factories(groups, found);
  detect_service_layers(groups, found);
  detect_singletons(groups, found);
  // The negated test keeps a finding only when confidence >= min_confidence holds. A NaN minimum
  // therefore keeps none, and 0.0 keeps all.
  std::erase_if(found, [&](const DetectedPattern& p) { return !(p.confidence >= min_confidence); });
  return found;
}

}  // namespace tovik::atlas::analyses
