// Auth wiring of the scaling findings engine: for every endpoint, the security dependencies it
// declares or reaches through its dependency chain, and the OAuth2, JWT, permission, exception
// handler and HTTPException signs among its parameters and calls. Detection is by name: lower-cased
// copies of the texts are searched for fixed keywords; the lists keep the texts unchanged.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas/fastapi/scaling_vocabulary.h"
#include "core/unicode_text.h"

namespace tovik::atlas::fastapi {
namespace {

constexpr std::array<std::string_view, 3> kSecurityKeywords{"oauth2", "security", "auth"};
constexpr std::array<std::string_view, 4> kSecurityCallKeywords{"oauth2", "security", "auth", "token"};
constexpr std::array<std::string_view, 3> kPermissionKeywords{"permission", "authorize", "scope"};

template <size_t N>
bool mentions_any(std::string_view lowered, const std::array<std::string_view, N>& keywords) {
  return std::ranges::any_of(keywords, [&](std::string_view k) { return lowered.find(k) != std::string_view::npos; });
}

bool mentions(const std::string& text, std::string_view keyword) {
  return core::to_lower_full(text).find(keyword) != std::string::npos;
}

struct Working {
  std::vector<std::string> declared;
  std::vector<std::string> seeds;
  std::vector<std::string> security;
  std::vector<std::string> jwt_calls;
  std::vector<std::string> permissions;
  bool permission_flag = false;
};

/// The security-call, JWT and permission tests on one called name.
void test_called_name(const std::string& callee, const std::string& lowered, Working& w) {
  if (mentions_any(lowered, kSecurityCallKeywords)) w.security.push_back(callee);
  if (lowered.find("jwt") != std::string::npos) w.jwt_calls.push_back(callee);
  if (mentions_any(lowered, kPermissionKeywords)) {
    w.permissions.push_back(callee);
    w.permission_flag = true;
  }
}

/// The security targets reached through the dependency chain from one seed name: the expansion
/// visits the seed and, depth first, every name a definition bearing a visited name depends on
/// (each name once); every definition of a visited name gives the targets of its Security
/// parameters. What a set of seeds reaches is the union of what each seed reaches, and the
/// security list is sorted and made unique afterwards, so the targets of a seed are computed once
/// per call, sorted and unique, and every endpoint that seeds that name reuses them.
class SecurityReach {
 public:
  explicit SecurityReach(std::span<const AnalyzedDefinition> definitions) : definitions_(definitions) {
    for (size_t i = 0; i < definitions.size(); ++i) by_name_[definitions[i].definition.name].push_back(i);
  }

  const std::vector<std::string>& from(const std::string& seed) {
    if (auto it = reached_.find(seed); it != reached_.end()) return it->second;
    std::vector<std::string> security;
    std::vector<std::string> stack{seed};
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
      std::string name = std::move(stack.back());
      stack.pop_back();
      auto it = by_name_.find(name);
      if (!visited.insert(std::move(name)).second || it == by_name_.end()) continue;
      for (size_t j : it->second) {
        for (const parser::Parameter& param : definitions_[j].definition.parameters) {
          if (!param.dependency) continue;
          if (param.is_dependency) stack.push_back(*param.dependency);
          if (param.is_security) security.push_back(*param.dependency);
        }
      }
    }
    std::ranges::sort(security);
    security.erase(std::unique(security.begin(), security.end()), security.end());
    return reached_.try_emplace(seed, std::move(security)).first->second;
  }

 private:
  std::span<const AnalyzedDefinition> definitions_;
  /// Bare name -> every definition bearing it, in input order.
  std::unordered_map<std::string_view, std::vector<size_t>> by_name_;
  std::unordered_map<std::string, std::vector<std::string>> reached_;
};

}  // namespace

void auth_wiring_section(const ScalingInputs& in, FastapiScalingReport& report) {
  SecurityReach reach(in.definitions);

  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition)) continue;
    const std::string& q = in.qualified[i];
    const std::vector<const CallEdge*> calls = in.outgoing_edges(q);
    Working w;

    for (const parser::Parameter& param : d.definition.parameters) {
      if (param.dependency) {
        const std::string& target = *param.dependency;
        w.declared.push_back(target);
        if (param.is_dependency) w.seeds.push_back(target);
        if (param.is_security || mentions_any(core::to_lower_full(target), kSecurityKeywords)) {
          w.security.push_back(target);
        }
      } else if (param.is_security) {
        w.security.push_back(param.name);
        w.declared.push_back(param.name);
      }
    }

    for (const std::string& seed : w.seeds) {
      const std::vector<std::string>& reached = reach.from(seed);
      w.security.insert(w.security.end(), reached.begin(), reached.end());
    }

    AuthWiring record;
    record.qualified_name = q;
    record.file_path = d.file_path;
    record.has_http_exception = std::ranges::any_of(calls, [](const CallEdge* c) {
      return c->callee_qualified_name == "HTTPException" || c->callee_qualified_name.ends_with(".HTTPException");
    });
    for (const CallEdge* call : calls) {
      const std::string& callee = call->callee_qualified_name;
      const std::string lowered = core::to_lower_full(callee);
      test_called_name(callee, lowered, w);
      if (lowered.find("exception_handler") != std::string::npos) record.has_custom_exception_handler = true;
      // One level deeper: what the called name calls, without the exception handler test.
      for (const CallEdge* inner : in.outgoing_edges(callee)) {
        test_called_name(inner->callee_qualified_name, core::to_lower_full(inner->callee_qualified_name), w);
      }
    }

    std::ranges::sort(w.security);
    w.security.erase(std::unique(w.security.begin(), w.security.end()), w.security.end());
    record.security_dependency_count = w.security.size();
    record.has_security_dependency = !w.security.empty();

    record.has_oauth2_provider =
        std::ranges::any_of(w.security, [](const std::string& s) { return mentions(s, "oauth2"); }) ||
        std::ranges::any_of(calls, [](const CallEdge* c) { return mentions(c->callee_qualified_name, "oauth2passwordbearer"); });
    record.has_jwt = !w.jwt_calls.empty() ||
                     std::ranges::any_of(w.declared, [](const std::string& s) { return mentions(s, "jwt"); });
    if (w.permission_flag) {
      record.has_permission_checks = true;
    } else if (std::ranges::any_of(w.security, [](const std::string& s) { return mentions(s, "permission"); })) {
      record.has_permission_checks = true;
      w.permissions.insert(w.permissions.end(), w.security.begin(), w.security.end());
    }

    record.security_dependencies = std::move(w.security);
    record.jwt_calls = std::move(w.jwt_calls);
    record.permission_dependencies = std::move(w.permissions);
    report.auth_wiring.push_back(std::move(record));
  }
}

}  // namespace tovik::atlas::fastapi
