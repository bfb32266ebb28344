/*
 * Declares four reflected records, their table names and their choice providers for the resource
 * repository tests. REFLECT_RECORD binds each member to a tag string whose keys (gorm, name,
 * where, choices, readonly and others) the engine reads. RESOURCE_CHOICES maps the names used in
 * choices tags to provider functions. Gadget spans the game-side field kinds, Oddity holds a where
 * tag that List refuses, and Operator is the user-side record.
 */
#pragma once
// Small record types that together carry every field kind and console tag the engine reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/dto/dto.h"
#include "internal/resource/model.h"
#include "lib/reflect/reflect.h"
#include "lib/utils/time.h"

namespace rt {

// The project record: the only type whose ProjectId reaches the console.
struct Project {
  int64_t ID = 0;
  int64_t ProjectId = 0;
  std::string ProjectType;
  std::string Name;
  utils::Time CreatedAt;
  utils::Time UpdatedAt;
};
REFLECT_RECORD(Project,
    RF(ID, R"(gorm:"primaryKey" readonly:"true")"),
    RF(ProjectId),
    RF(ProjectType, R"(gorm:"size:255" name:"项目类型")"),
    RF(Name, R"(name:"项目名")"),
    RF(CreatedAt, R"(readonly:"true")"),
    RF(UpdatedAt, R"(readonly:"true")"))
inline const char* TableName(const Project*) { return "project"; }

// A game-side resource with one field of each kind the game records use.
struct Gadget {
  int64_t ID = 0;
  // Shares the idx_gadget_name unique index with Name, so a name may repeat across projects but
  // not within one.
  int64_t ProjectId = 0;
  std::string Name;
  std::string Title;
  std::string Kind;
  int Level = 0;
  int64_t Score = 0;
  int8_t Stars = 0;
  uint16_t Power = 0;
  double Price = 0;
  float Ratio = 0;
  bool Enabled = false;
  std::string Note;
  // Optional, so a never-set server list stays distinct from an empty one; the eq filter treats
  // the two differently.
  std::optional<std::vector<std::string>> Servers;
  std::vector<std::string> Tags;
  // Uses the items kind, which refuses null, so a create carrying Attach as null fails.
  std::optional<std::vector<dto::MailAttachItem>> Attach;
  std::optional<utils::Time> ExpireAt;
  // UpdateClearDelayInvokeCreateHookFieldN clears this column on its own, without moving
  // UpdatedAt.
  std::optional<utils::Time> DelayInvokeCreateHook;
  utils::Time CreatedAt;
  utils::Time UpdatedAt;
};
// Each numeric field carries a different where tag, so one test can check gt, le, lt, ge and
// range. Ratio has no where tag, so filters on it are ignored. Note names a provider that has no
// entry in RESOURCE_CHOICES, and Servers is a multi-choice list typed []string.
REFLECT_RECORD(Gadget,
    RF(ID, R"(gorm:"primaryKey" readonly:"true")"),
    RF(ProjectId, R"(gorm:"uniqueIndex:idx_gadget_name")"),
    RF(Name, R"(gorm:"type:varchar(100);uniqueIndex:idx_gadget_name" name:"名字" desc:"全项目唯一" required:"true" uneditable:"true" where:"eq")"),
    RF(Title, R"(name:"标题" big_column:"true" where:"like")"),
    RF(Kind, R"(gorm:"size:50" name:"种类" choices:"GetKindChoices" where:"eq")"),
    RF(Level, R"(where:"gt")"),
    RF(Score, R"(where:"le")"),
    RF(Stars, R"(where:"lt")"),
    RF(Power, R"(where:"ge")"),
    RF(Price, R"(where:"range")"),
    RF(Ratio),
    RF(Enabled, R"(name:"启用" type:"tagStatus" choices:"GetEnabledChoices")"),
    RF(Note, R"(name:"备注" choices:"GetNoSuchChoices")"),
    RF(Servers, R"(type:"[]string" name:"区服" choices:"GetServers" multi_choice:"true" where:"eq")"),
    RF(Tags, R"(name:"标签")"),
    RF(Attach, R"(name:"附件" type:"items")"),
    RF(ExpireAt, R"(name:"到期时间")"),
    RF(DelayInvokeCreateHook, R"(name:"定时")"),
    RF(CreatedAt, R"(readonly:"true" name:"不用这个" where:"range")"),
    RF(UpdatedAt, R"(readonly:"true")"))
inline const char* TableName(const Gadget*) { return "gadget"; }

// Servers of the project the choices are asked for; the project's type picks the kinds.
resource::Choices GadgetServers(const resource::ProjectRef& p);
errcode::Result<resource::Choices> GadgetKinds(const resource::ProjectRef& p);
// GetServers and GetKindChoices take the project reference, while GetEnabledChoices takes nothing
// and returns the same choices for every project.
RESOURCE_CHOICES(Gadget,
    {"GetServers", GadgetServers},
    {"GetKindChoices", GadgetKinds},
    {"GetEnabledChoices", [] {
       return resource::Choices{dto::MakeChoice("禁用", false, 3), dto::MakeChoice("启用", true, 2)};
     }})

// Filters whose definitions are wrong, and kinds the wire form cannot carry.
struct Oddity {
  int64_t ID = 0;
  int64_t ProjectId = 0;
  std::string Code;
  std::vector<int64_t> Numbers;
  std::optional<int64_t> MaybeNumber;
  reflect::RawJson Blob;
  utils::Time CreatedAt;
};
// Code's between operator is not one the repository supports, so any List filtering on Code fails.
// Unlike the other records, ID here lacks the readonly tag.
REFLECT_RECORD(Oddity,
    RF(ID, R"(gorm:"primaryKey")"),
    RF(ProjectId),
    RF(Code, R"(where:"between")"),
    RF(Numbers),
    RF(MaybeNumber),
    RF(Blob),
    RF(CreatedAt))
inline const char* TableName(const Oddity*) { return "oddity"; }

// A user-side record: operators.
struct Operator {
  int64_t ID = 0;
  std::string UserName;
  // The DTO form and repository error messages show this field as ***, while the stored value
  // stays as written.
  std::string UserPass;
  std::string Secret;
  std::string CharacterName;
  std::vector<std::string> Permissions;
  std::optional<utils::Time> LastSeen;
  int Status = 0;
  utils::Time CreatedAt;
  utils::Time UpdatedAt;
};
// UserName is unique across the whole table, and the record has no ProjectId.
REFLECT_RECORD(Operator,
    RF(ID, R"(gorm:"primaryKey" readonly:"true")"),
    RF(UserName, R"(gorm:"type:varchar(255);unique" name:"账号名" required:"true" where:"eq" big_column:"true")"),
    RF(UserPass, R"(gorm:"size:255" name:"密码")"),
    RF(Secret, R"(server_use:"true")"),
    RF(CharacterName, R"(name:"角色组" choices:"GetCharChoices")"),
    RF(Permissions, R"(type:"Permissions")"),
    RF(LastSeen),
    RF(Status, R"(gorm:"default:0" choices:"GetStatusChoices")"),
    RF(CreatedAt, R"(readonly:"true")"),
    RF(UpdatedAt))
inline const char* TableName(const Operator*) { return "operator"; }
// The Status choices carry the integer values 0 and 1, and 0 is also the column default.
RESOURCE_CHOICES(Operator,
    {"GetStatusChoices", [] { return resource::Choices{dto::MakeChoice("正常", 0), dto::MakeChoice("停用", 1)}; }},
    {"GetCharChoices", [] { return resource::Choices{dto::MakeChoice("空", "")}; }})

}  // namespace rt
