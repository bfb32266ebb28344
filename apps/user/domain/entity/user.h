#pragma once
// An operator: its user row and the permission group that the row names.

#include <memory>
#include <string>
#include <vector>

#include "apps/user/model/model.h"
#include "apps/user/model/wire.h"
#include "internal/consts/consts.h"

namespace user::entity {

inline constexpr std::string_view kAdminCharacter = consts::kAdminCharacter;

class User {
 public:
  User() = default;
  User(std::shared_ptr<model::User> po, std::shared_ptr<model::Character> character)
      : Po(std::move(po)), Character(std::move(character)) {}

  int64_t GetUserId() const { return Po ? Po->ID : 0; }
  // Exactly the group "admin" (case-sensitive); it has every right.
  bool IsAdmin() const { return Character && Character->Name == kAdminCharacter; }
  std::vector<std::string> GetPermissions() const {
    return Character ? Character->Permissions : std::vector<std::string>{};
  }
  bool Disabled() const { return Po && Po->Status == model::kStatusDisabled; }
  model::UserInfo ToDtoInfo() const {
    model::UserInfo info;
    if (Po) {
      info.UserId = Po->ID;
      info.NickName = Po->NickName;
      info.Character = Po->CharacterName;
    }
    return info;
  }

  std::shared_ptr<model::User> Po;
  std::shared_ptr<model::Character> Character;
};

}  // namespace user::entity
