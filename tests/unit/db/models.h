/*
 * Sample models for the storage tests. Each REFLECT_RECORD lists a record's fields with optional
 * tag text in gorm and json syntax, from which the storage layer derives columns, kinds, indexes
 * and keys. Each TableName overload fixes the table a record maps to. Kinds is the broad case
 * checked field by field, while the other records isolate key layouts, shared index names and
 * schema growth across two records mapped to one table.
 */
#pragma once
// Record types covering every storage kind and tag of the storage layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/reflect/reflect.h"
#include "lib/utils/time.h"

namespace dbt {

// Stored inside Kinds::Attach as JSON; the json tags rename its keys to id, num and desc, and
// operator== lets tests compare decoded vectors.
struct Item {
  int32_t ItemId = 0;
  int64_t Count = 0;
  std::string Desc;
  bool operator==(const Item&) const = default;
};
REFLECT_RECORD(Item, RF(ItemId, R"(json:"id")"), RF(Count, R"(json:"num")"), RF(Desc, R"(json:"desc")"))

struct Kinds {
  int64_t ID = 0;
  int64_t ProjectId = 0;
  std::string ServerConfID;
  std::string Name;
  std::string Code;
  std::string Note;
  bool Enabled = false;
  int Level = 0;
  double Ratio = 0;
  uint32_t Small = 0;
  utils::Time At;
  std::optional<utils::Time> ExpireAt;
  std::optional<std::vector<std::string>> ServerIDs;
  std::vector<Item> Attach;
  reflect::RawJson Extra;
  std::string Skip;
  std::string UserPass;
  utils::Time CreatedAt;
  utils::Time UpdatedAt;
};
// ProjectId sits in two indexes, and the unique idx_project_name pairs it with Name. Code's bare
// index tag takes a default name, and Skip's dash tag drops that field from the columns.
REFLECT_RECORD(Kinds,
    RF(ID, R"(gorm:"primaryKey")"),
    RF(ProjectId, R"(gorm:"index:idx_project_id;uniqueIndex:idx_project_name")"),
    RF(ServerConfID, R"(gorm:"type:varchar(200);index:idx_server")"),
    RF(Name, R"(gorm:"uniqueIndex:idx_project_name")"),
    RF(Code, R"(gorm:"type:VARCHAR(50);index")"),
    RF(Note),
    RF(Enabled),
    RF(Level, R"(gorm:"type:int(1);default:0")"),
    RF(Ratio),
    RF(Small),
    RF(At),
    RF(ExpireAt),
    RF(ServerIDs, R"(gorm:"type:json")"),
    RF(Attach, R"(gorm:"type:json")"),
    RF(Extra),
    RF(Skip, R"(gorm:"-")"),
    RF(UserPass, R"t(gorm:"type:varchar(255)")t"),
    RF(CreatedAt),
    RF(UpdatedAt))
inline const char* TableName(const Kinds*) { return "kinds"; }

// Shares idx_project_id with Kinds and declares an index named like its own table.
struct Other {
  int64_t ID = 0;
  int64_t ProjectId = 0;
  std::string Value;
  utils::Time CreatedAt;
};
REFLECT_RECORD(Other,
    RF(ID, R"(gorm:"primaryKey")"),
    RF(ProjectId, R"(gorm:"index:idx_project_id;uniqueIndex:other")"),
    RF(Value, R"(gorm:"type:varchar(128);uniqueIndex:other")"),
    RF(CreatedAt))
inline const char* TableName(const Other*) { return "other"; }

// No id column and no key at all.
struct NoId {
  int64_t ProjectId = 0;
  std::string Account;
  utils::Time CreatedAt;
};
// Carries no tags at all, so every field maps by the default rules.
REFLECT_RECORD(NoId, RF(ProjectId), RF(Account), RF(CreatedAt))
inline const char* TableName(const NoId*) { return "no_id"; }

// Auto-increment id inside a composite primary key with a text column.
struct Proj {
  int64_t ID = 0;
  std::string ProjectType;
  std::string Name;
  utils::Time CreatedAt;
};
REFLECT_RECORD(Proj,
    RF(ID, R"(gorm:"primaryKey;autoIncrement")"),
    RF(ProjectType, R"(gorm:"type:varchar(255);uniqueIndex:proj")"),
    RF(Name, R"(gorm:"primaryKey;uniqueIndex:proj")"),
    RF(CreatedAt))
inline const char* TableName(const Proj*) { return "proj"; }

struct Tok {
  int64_t ID = 0;
  std::string Token;
  int64_t UserId = 0;
  utils::Time ExpireAt;
  utils::Time CreatedAt;
};
REFLECT_RECORD(Tok,
    RF(ID, R"(gorm:"primaryKey")"),
    RF(Token, R"(gorm:"type:varchar(256);index")"),
    RF(UserId, R"(gorm:"type:int(20);uniqueIndex:idx_tok_user_id")"),
    RF(ExpireAt),
    RF(CreatedAt))
inline const char* TableName(const Tok*) { return "tok"; }

// Two generations of one table: the second adds columns and an index.
struct EvolveV1 {
  int64_t ID = 0;
  std::string Name;
};
REFLECT_RECORD(EvolveV1, RF(ID, R"(gorm:"primaryKey")"), RF(Name))
inline const char* TableName(const EvolveV1*) { return "evolve"; }

struct EvolveV2 {
  int64_t ID = 0;
  std::string Name;
  int64_t Score = 0;
  std::optional<std::vector<std::string>> Tags;
  utils::Time CreatedAt;
};
// Score carries the added index idx_evolve_score; Tags and CreatedAt are the other new columns.
REFLECT_RECORD(EvolveV2,
    RF(ID, R"(gorm:"primaryKey")"),
    RF(Name),
    RF(Score, R"(gorm:"index:idx_evolve_score")"),
    RF(Tags),
    RF(CreatedAt))
inline const char* TableName(const EvolveV2*) { return "evolve"; }

}  // namespace dbt
