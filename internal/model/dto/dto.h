#pragma once
// Wire records shared by both applications' resource routes.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/reflect/json.h"
#include "lib/reflect/reflect.h"

namespace dto {

// One allowed value of a field; Value is any JSON value compared with the field's wire value.
struct CommonDtoFieldChoice {
  std::string Desc;
  reflect::RawJson Value;
  int Type = 0;
};
REFLECT_RECORD(CommonDtoFieldChoice,
    RF(Desc, R"(json:"desc")"),
    RF(Value, R"(json:"value")"),
    RF(Type, R"(json:"type")"))

// A choice whose value is any JSON value (text, integer, boolean).
CommonDtoFieldChoice MakeChoice(std::string desc, const reflect::Json& value, int type = 0);

// How the console shows, edits and filters one field.
struct CommonDtoFieldDesc {
  std::string Name;
  std::string Key;
  std::string Type;
  std::string HelpText;
  bool Readonly = false;
  bool Required = false;
  std::vector<CommonDtoFieldChoice> Choices;
  bool MultiChoice = false;
  bool Uneditable = false;
  bool BigColumn = false;
  std::string Where;
};
REFLECT_RECORD(CommonDtoFieldDesc,
    RF(Name, R"(json:"name")"),
    RF(Key, R"(json:"key")"),
    RF(Type, R"(json:"type")"),
    RF(HelpText, R"(json:"help_text")"),
    RF(Readonly, R"(json:"readonly")"),
    RF(Required, R"(json:"required")"),
    RF(Choices, R"(json:"choices")"),
    RF(MultiChoice, R"(json:"multi_choice")"),
    RF(Uneditable, R"(json:"uneditable")"),
    RF(BigColumn, R"(json:"big_column")"),
    RF(Where, R"(json:"where")"))

// One list filter; Op is only what the console sends, the field's own where tag decides.
struct GetWhereCondition {
  std::string Key;
  std::string Op;
  reflect::RawJson Value1;
  reflect::RawJson Value2;
};
REFLECT_RECORD(GetWhereCondition,
    RF(Key, R"(json:"key")"),
    RF(Op, R"(json:"op")"),
    RF(Value1, R"(json:"value1")"),
    RF(Value2, R"(json:"value2")"))

struct ListWhereConditionInfo {
  std::vector<GetWhereCondition> Conditions;
};
REFLECT_RECORD(ListWhereConditionInfo, RF(Conditions, R"(json:"conditions")"))

struct CommonListReq {
  int PageNo = 0;
  int PageLen = 0;
  std::string WhereConditions;
  std::optional<ListWhereConditionInfo> ParsedWhereConditions;  // filled by the services, never from the wire
};
REFLECT_RECORD(CommonListReq,
    RF(PageNo, R"(json:"page_no" form:"page_no")"),
    RF(PageLen, R"(json:"page_len" form:"page_len")"),
    RF(WhereConditions, R"(json:"where_conditions" form:"where_conditions")"),
    RF(ParsedWhereConditions, R"(json:"-" form:"-")"))

// A JSON value held as a RawJson member (rows of CommonDtoList, item bags).
inline reflect::RawJson RawOf(const reflect::Json& j) { return reflect::RawJson{reflect::Dump(j)}; }

// A list answer; each row is one record's wire form (a JSON object).
struct CommonDtoList {
  std::vector<CommonDtoFieldDesc> FieldsDesc;
  int64_t TotalCount = 0;
  std::vector<reflect::RawJson> Rows;
  reflect::RawJson ItemBags;  // the game side fills it; null on the user side
};
REFLECT_RECORD(CommonDtoList,
    RF(FieldsDesc, R"(json:"fields_desc")"),
    RF(TotalCount, R"(json:"total_count")"),
    RF(Rows, R"(json:"rows")"),
    RF(ItemBags, R"(json:"item_bags")"))

// One item of a mail, gift code or item bag.
struct MailAttachItem {
  int32_t ID = 0;
  int64_t Num = 0;
  std::string Desc;
  int ItemType = 0;
  bool operator==(const MailAttachItem&) const = default;
};
REFLECT_RECORD(MailAttachItem,
    RF(ID, R"(json:"id")"),
    RF(Num, R"(json:"num")"),
    RF(Desc, R"(json:"desc")"),
    RF(ItemType, R"(json:"item_type")"))

}  // namespace dto
