#pragma once
// The risk of an action and the user's permission profile.
#include <cstdint>
#include <string_view>

namespace quorvel::policy {

/// The risk of one action, and the class of a command line. Ordered.
enum class Risk : std::uint8_t { Read = 0, Write = 1, High = 2 };

/// The permission profile the user chose.
enum class PermissionProfile : std::uint8_t { ReadOnly = 0, Developer = 1, FullAccess = 2 };

/// "read", "write" or "high": the word sent in approval requests.
constexpr std::string_view risk_text(Risk risk) {
  switch (risk) {
    case Risk::Read: return "read";
    case Risk::Write: return "write";
    case Risk::High: return "high";
  }
  return "high";
}

/// "read-only", "developer" or "full-access".
constexpr std::string_view profile_text(PermissionProfile profile) {
  switch (profile) {
    case PermissionProfile::ReadOnly: return "read-only";
    case PermissionProfile::Developer: return "developer";
    case PermissionProfile::FullAccess: return "full-access";
  }
  return "read-only";
}

}  // namespace quorvel::policy
