#pragma once
/// Who a connection belongs to, as the application's connect hook found it (a verified token,
/// a session): its name and the topics it may join and publish to.

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo {

struct Identity {
  /// Who it is (a token's "sub").
  std::string subject;
  /// What others see (a token's "name"); the subject when there is none.
  std::string name;
  /// Every claim, for the application's own checks.
  boost::json::object claims;
  /// The topics it may join and publish to: names, or prefixes ending in '*' ("room-*"), "*"
  /// for all. None: every topic.
  std::optional<std::vector<std::string>> join;
  std::optional<std::vector<std::string>> publish;

  bool MayJoin(std::string_view topic) const { return allows(join, topic); }
  bool MayPublish(std::string_view topic) const { return allows(publish, topic); }

 private:
  static bool allows(const std::optional<std::vector<std::string>>& patterns,
                     std::string_view topic) {
    if (!patterns) return true;
    for (std::string_view p : *patterns) {
      if (!p.empty() && p.back() == '*') {
        if (topic.substr(0, p.size() - 1) == p.substr(0, p.size() - 1)) return true;
      } else if (p == topic) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace nubo
