/*
 * Builds the choice lists shown for operator fields, prints an operator through the masking
 * formatter, and registers the four tables once. The group list is read from the database on each
 * call, so it includes groups added since start.
 */
#include "apps/user/model/model.h"

#include <mutex>

#include "internal/db/db.h"
#include "lib/xlog/xlog.h"

namespace user::model {

resource::Choices GetStatusChoices() {
  return {dto::MakeChoice("正常", kStatusActive), dto::MakeChoice("停用", kStatusDisabled)};
}

resource::Choices GetCharChoices() {
  resource::Choices out{dto::MakeChoice("空", "")};
  db::DB* d = db::Global();
  // Without an open database, only the empty choice is offered.
  if (d == nullptr) return out;
  auto st = d->SelectEach(db::MetaOf<Character>(), db::SelectQuery{}, [&out](void* rec) {
    const auto& c = *static_cast<const Character*>(rec);
    out.push_back(dto::MakeChoice(c.Name, c.Name));
  });
  if (!st) xlog::Errorf("get all character error:{}", st.error());
  return out;
}

std::string SprintUser(const User& u) { return fmt::format("{:+}", u); }

void RegisterTableModels() {
  static std::once_flag once;
  std::call_once(once, [] { db::RegisterTableModels<Character, History, Token, User>(); });
}

}  // namespace user::model
