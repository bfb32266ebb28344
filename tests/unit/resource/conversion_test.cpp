// Wire form, conversion from the wire and field descriptors of both sides.

#include <functional>

#include <gtest/gtest.h>

#include "internal/resource/resource.h"
#include "tests/unit/resource/log_capture.h"
#include "tests/unit/resource/records.h"

namespace {

using reflect::Json;
using resource::CommonResource;
using resource::Side;
using rt::Gadget;

Json J(std::string_view text) { return Json::parse(text); }

// Converts `values` into a fresh Gadget.
errcode::Result<Gadget> FromWire(const Json& values) {
  auto r = CommonResource::New<Gadget>();
  if (auto st = r.FromDto(values); !st) return errcode::Unexpected(st.error());
  return r.Po<Gadget>();
}

TEST(ResourceConversion, ScalarValuesFollowTheTable) {
  struct Case {
    const char* dto;
    std::function<void(const Gadget&)> check;
  };
  // Values that do not fit a field's type give zero, empty or false instead of an error. Level 1.5
  // and "abc" give 0, int8 Stars 300 gives 0, and uint16 Power "-1" gives 0, while "42" and "+7"
  // parse. Score 9007199254740993 is 2^53 + 1, which no double holds exactly, so integers must not
  // pass through double. Enabled is set only by true or the exact text "true". Name writes numbers
  // without exponents: 1e21 becomes 22 digits. Keys match case-sensitively, so "name" and unknown
  // keys are ignored.
  const std::vector<Case> cases = {
      {R"({"Level": 1000000})", [](const Gadget& g) { EXPECT_EQ(g.Level, 1000000); }},
      {R"({"Level": 1e6})", [](const Gadget& g) { EXPECT_EQ(g.Level, 1000000); }},
      {R"({"Level": "42"})", [](const Gadget& g) { EXPECT_EQ(g.Level, 42); }},
      {R"({"Level": "+7"})", [](const Gadget& g) { EXPECT_EQ(g.Level, 7); }},
      {R"({"Level": 1.5})", [](const Gadget& g) { EXPECT_EQ(g.Level, 0); }},
      {R"({"Level": "abc"})", [](const Gadget& g) { EXPECT_EQ(g.Level, 0); }},
      {R"({"Level": ""})", [](const Gadget& g) { EXPECT_EQ(g.Level, 0); }},
      {R"({"Score": 9007199254740993})", [](const Gadget& g) { EXPECT_EQ(g.Score, 9007199254740993); }},
      {R"({"Stars": "-5"})", [](const Gadget& g) { EXPECT_EQ(g.Stars, -5); }},
      {R"({"Stars": 300})", [](const Gadget& g) { EXPECT_EQ(g.Stars, 0); }},
      {R"({"Power": "-1"})", [](const Gadget& g) { EXPECT_EQ(g.Power, 0); }},
      {R"({"Power": 65535})", [](const Gadget& g) { EXPECT_EQ(g.Power, 65535); }},
      {R"({"Price": "2.25"})", [](const Gadget& g) { EXPECT_DOUBLE_EQ(g.Price, 2.25); }},
      {R"({"Price": 1e-7})", [](const Gadget& g) { EXPECT_DOUBLE_EQ(g.Price, 1e-7); }},
      {R"({"Price": "x1"})", [](const Gadget& g) { EXPECT_EQ(g.Price, 0); }},
      {R"({"Ratio": 0.5})", [](const Gadget& g) { EXPECT_FLOAT_EQ(g.Ratio, 0.5f); }},
      {R"({"Enabled": true})", [](const Gadget& g) { EXPECT_TRUE(g.Enabled); }},
      {R"({"Enabled": "true"})", [](const Gadget& g) { EXPECT_TRUE(g.Enabled); }},
      {R"({"Enabled": "True"})", [](const Gadget& g) { EXPECT_FALSE(g.Enabled); }},
      {R"({"Enabled": 1})", [](const Gadget& g) { EXPECT_FALSE(g.Enabled); }},
      {R"({"Enabled": null})", [](const Gadget& g) { EXPECT_FALSE(g.Enabled); }},
      {R"({"Name": null})", [](const Gadget& g) { EXPECT_EQ(g.Name, ""); }},
      {R"({"Name": 1000000})", [](const Gadget& g) { EXPECT_EQ(g.Name, "1000000"); }},
      {R"({"Name": 1e21})", [](const Gadget& g) { EXPECT_EQ(g.Name, "1000000000000000000000"); }},
      {R"({"Name": 2.5e-7})", [](const Gadget& g) { EXPECT_EQ(g.Name, "0.00000025"); }},
      {R"({"Name": -12.5})", [](const Gadget& g) { EXPECT_EQ(g.Name, "-12.5"); }},
      {R"({"Name": false})", [](const Gadget& g) { EXPECT_EQ(g.Name, "false"); }},
      {R"({"name": "lower", "Nope": 1})", [](const Gadget& g) { EXPECT_EQ(g.Name, ""); }},
      {R"({"ID": "17", "ProjectId": 3})", [](const Gadget& g) {
         EXPECT_EQ(g.ID, 17);
         EXPECT_EQ(g.ProjectId, 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dto);
    auto g = FromWire(J(c.dto));
    ASSERT_TRUE(g) << g.error().Text();
    c.check(*g);
  }
}

TEST(ResourceConversion, DateTimesRoundTripAndDegrade) {
  // Dates use the form yyyy/mm/dd hh:mm:ss in local time. An empty text leaves a plain time at
  // zero and a nullable one empty.
  auto g = FromWire(J(R"({"CreatedAt": "2024/03/01 08:00:00", "ExpireAt": "2024/12/31 23:59:59",
                          "UpdatedAt": "", "DelayInvokeCreateHook": ""})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(*utils::ParseLocal("2024/03/01 08:00:00"), g->CreatedAt);
  EXPECT_TRUE(utils::IsZero(g->UpdatedAt));
  ASSERT_TRUE(g->ExpireAt.has_value());
  EXPECT_FALSE(g->DelayInvokeCreateHook.has_value());

  // On the way back, a zero plain time is written as 0001/01/01 00:00:00, while an empty nullable
  // time becomes "".
  Json wire = CommonResource::New<Gadget>().FromPo(*g).ToCommonDto();
  EXPECT_EQ(wire["CreatedAt"], "2024/03/01 08:00:00");
  EXPECT_EQ(wire["UpdatedAt"], "0001/01/01 00:00:00");
  EXPECT_EQ(wire["ExpireAt"], "2024/12/31 23:59:59");
  EXPECT_EQ(wire["DelayInvokeCreateHook"], "");

  // Another date form ("2024-03-01") or plain words ("tomorrow") degrade the same way as empty
  // text and do not fail the conversion.
  auto bad = FromWire(J(R"({"CreatedAt": "2024-03-01 08:00:00", "ExpireAt": "tomorrow"})"));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(utils::IsZero(bad->CreatedAt));
  EXPECT_FALSE(bad->ExpireAt.has_value());
}

TEST(ResourceConversion, DateTimeTextIsLoggedAtDebug) {
  rt::LogCapture logs;
  ASSERT_TRUE(FromWire(J(R"({"CreatedAt": "2024/03/01 08:00:00"})")));
  // Each date-time text that is read is logged exactly once at debug level, with the prefix "time
  // content:".
  EXPECT_EQ(logs.Count({"time content:2024/03/01 08:00:00", "\"debug\""}), 1u);
}

TEST(ResourceConversion, TextListsSplitAndDropEmptyEntries) {
  using V = std::vector<std::string>;
  struct Case {
    const char* dto;
    V want;
  };
  // Servers is optional and Tags plain, yet both convert alike. A string is split on commas
  // without trimming ("a, b" keeps " b") and empty entries are dropped; arrays drop empty strings.
  // Numbers, null, objects and "" give an empty list, not an error.
  const std::vector<Case> cases = {
      {R"({"Servers": "s1,,,s2,", "Tags": "s1,,,s2,"})", {"s1", "s2"}},
      {R"({"Servers": ["s1", ""], "Tags": ["s1", ""]})", {"s1"}},
      {R"({"Servers": "a, b", "Tags": "a, b"})", {"a", " b"}},
      {R"({"Servers": 5, "Tags": 5})", {}},
      {R"({"Servers": null, "Tags": null})", {}},
      {R"({"Servers": {"x": "y"}, "Tags": {"x": "y"}})", {}},
      {R"({"Servers": "", "Tags": ""})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dto);
    auto g = FromWire(J(c.dto));
    ASSERT_TRUE(g) << g.error().Text();
    // Servers is set even when the input gives no entries.
    ASSERT_TRUE(g->Servers.has_value());
    EXPECT_EQ(*g->Servers, c.want);
    EXPECT_EQ(g->Tags, c.want);
  }
}

TEST(ResourceConversion, AttachmentItemsFromArraysOfObjects) {
  // Items take id, num, desc and item_type; other keys such as "extra" are dropped. Inside an
  // item, conversion is lenient: "7" for id gives 0, 2.9 for num gives 2, a missing desc gives "",
  // and a null item_type does not fail.
  auto g = FromWire(J(R"({"Attach": [{"id": 1001, "num": 5, "desc": "金币", "item_type": 1, "extra": "x"},
                                      {"id": "7", "num": 2.9, "item_type": null}]})"));
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_TRUE(g->Attach.has_value());
  ASSERT_EQ(g->Attach->size(), 2u);
  const auto& a = (*g->Attach)[0];
  EXPECT_EQ(a.ID, 1001);
  EXPECT_EQ(a.Num, 5);
  EXPECT_EQ(a.Desc, "金币");
  EXPECT_EQ(a.ItemType, 1);
  const auto& b = (*g->Attach)[1];
  EXPECT_EQ(b.ID, 0);
  EXPECT_EQ(b.Num, 2);
  EXPECT_EQ(b.Desc, "");

  Json wire = CommonResource::New<Gadget>().FromPo(*g).ToCommonDto();
  // The wire form writes back only the four known item keys.
  EXPECT_EQ(wire["Attach"][0], J(R"({"id":1001,"num":5,"desc":"金币","item_type":1})"));

  auto empty = FromWire(J(R"({"Attach": []})"));
  ASSERT_TRUE(empty);
  // An empty array gives a present but empty list, not an absent one.
  EXPECT_EQ(empty->Attach, std::vector<dto::MailAttachItem>{});
}

TEST(ResourceConversion, ValuesTheFieldCannotTakeFailWithCode9AndChangeNothing) {
  // A value whose JSON shape the field cannot take fails with kParamsInvalid. This covers an array
  // or object for a scalar, a non-string list item, anything but an array of objects for Attach,
  // and a non-string or null desc. Name is "before" and each case also sends a valid Name, so a
  // failure must leave every field unchanged and Attach absent.
  const char* cases[] = {
      R"({"Name": "kept?", "Level": [1]})",
      R"({"Name": "kept?", "Level": {"v": 1}})",
      R"({"Name": "kept?", "Enabled": [true]})",
      R"({"Name": "kept?", "CreatedAt": {"t": 1}})",
      R"({"Name": "kept?", "ExpireAt": ["2024/01/01 00:00:00"]})",
      R"({"Name": ["a"]})",
      R"({"Name": "kept?", "Servers": ["s1", 2]})",
      R"({"Name": "kept?", "Tags": [null]})",
      R"({"Name": "kept?", "Attach": null})",
      R"({"Name": "kept?", "Attach": {"id": 1}})",
      R"({"Name": "kept?", "Attach": "1001"})",
      R"({"Name": "kept?", "Attach": [1001]})",
      R"({"Name": "kept?", "Attach": [{"id": 1, "desc": 5}]})",
      R"({"Name": "kept?", "Attach": [{"id": 1, "desc": null}]})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto r = CommonResource::New<Gadget>();
    r.Po<Gadget>().Name = "before";
    auto st = r.FromDto(J(c));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), errcode::kParamsInvalid);
    EXPECT_EQ(r.Po<Gadget>().Name, "before");
    EXPECT_FALSE(r.Po<Gadget>().Attach.has_value());
  }
  auto r = CommonResource::New<Gadget>();
  // A top-level array instead of an object also fails with kParamsInvalid.
  EXPECT_EQ(r.FromDto(J("[1, 2]")).error().code(), errcode::kParamsInvalid);
}

TEST(ResourceConversion, UnsupportedKindsFailNamingKindAndType) {
  struct Case {
    const char* dto;
    const char* msg;
  };
  // Oddity has fields of kinds the converter does not handle. Sending a value for one of them
  // fails with a message that gives the kind and the type name.
  const Case cases[] = {
      {R"({"Numbers": [1, 2]})", "暂时不支持的前后端交互字段类型:slice, 类型名:[]int64"},
      {R"({"MaybeNumber": 3})", "暂时不支持的前后端交互字段类型:ptr, 类型名:*int64"},
      {R"({"Blob": {"a": 1}})", "暂时不支持的前后端交互字段类型:slice, 类型名:RawMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dto);
    auto r = CommonResource::New<rt::Oddity>();
    auto st = r.FromDto(J(c.dto));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg(), c.msg);
  }
  // Keys that are not sent are not converted, so the other fields still work.
  auto r = CommonResource::New<rt::Oddity>();
  ASSERT_TRUE(r.FromDto(J(R"({"Code": "c1"})")));
  EXPECT_EQ(r.Po<rt::Oddity>().Code, "c1");
}

TEST(ResourceWireForm, GameSideValues) {
  Gadget g;
  g.ID = 5;
  g.ProjectId = 3;
  g.Name = "n";
  g.Level = 1000000;
  g.Price = 2.5;
  g.Enabled = true;
  g.Tags = {};
  // ProjectId is left out for Gadget. An absent optional list and an absent Attach become null, an
  // empty plain list becomes [], and an absent nullable time becomes "".
  Json wire = CommonResource::New<Gadget>().FromPo(g).ToCommonDto();
  EXPECT_FALSE(wire.contains("ProjectId"));
  EXPECT_EQ(wire["ID"], 5);
  EXPECT_EQ(wire["Level"], 1000000);
  EXPECT_EQ(wire["Price"], 2.5);
  EXPECT_EQ(wire["Enabled"], true);
  EXPECT_TRUE(wire["Servers"].is_null());
  EXPECT_EQ(wire["Tags"], Json::array());
  EXPECT_TRUE(wire["Attach"].is_null());
  EXPECT_EQ(wire["ExpireAt"], "");
  // Field declaration order is kept.
  std::vector<std::string> keys;
  for (auto it = wire.begin(); it != wire.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "ID");
  EXPECT_EQ(keys[1], "Name");
  EXPECT_EQ(keys.back(), "UpdatedAt");

  // Unlike Gadget, the record type named Project keeps ProjectId on the wire.
  rt::Project p;
  p.ProjectId = 9;
  Json pw = CommonResource::New<rt::Project>().FromPo(p).ToCommonDto();
  EXPECT_EQ(pw["ProjectId"], 9);
}

TEST(ResourceDescriptors, GameSideFieldsTagsAndChoices) {
  auto project = resource::ProjectRef::Of(7, rt::Project{.ID = 7, .ProjectType = "kesh"});
  // Warnings are captured so that messages about the missing choices provider can be counted.
  rt::LogCapture logs(xlog::kWarn);
  auto desc = CommonResource::New<Gadget>().GetDtoFieldsDescInfo(project.get());
  ASSERT_TRUE(desc) << desc.error().Text();

  // There is one descriptor per wire field, each with a display name, a type name and flags. Type
  // names look like int64, []string or Time, or are a named type such as tagStatus or items; Tags
  // has an empty type.
  std::map<std::string, dto::CommonDtoFieldDesc> by_key;
  std::vector<std::string> order;
  for (const auto& d : *desc) {
    by_key[d.Key] = d;
    order.push_back(d.Key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ID", "Name", "Title", "Kind", "Level", "Score", "Stars", "Power",
                                             "Price", "Ratio", "Enabled", "Note", "Servers", "Tags", "Attach",
                                             "ExpireAt", "DelayInvokeCreateHook", "CreatedAt", "UpdatedAt"}));

  struct Want {
    const char* key;
    const char* name;
    const char* type;
  };
  const Want wants[] = {
      {"ID", "ID", "int64"},       {"Name", "名字", "string"},      {"Level", "Level", "int"},
      {"Stars", "Stars", "int8"},  {"Power", "Power", "uint16"},    {"Price", "Price", "float64"},
      {"Ratio", "Ratio", "float32"}, {"Enabled", "启用", "tagStatus"}, {"Servers", "区服", "[]string"},
      {"Tags", "标签", ""},        {"Attach", "附件", "items"},      {"ExpireAt", "到期时间", "Time"},
      {"CreatedAt", "创建时间", "Time"}, {"UpdatedAt", "更新时间", "Time"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(by_key[w.key].Name, w.name);
    EXPECT_EQ(by_key[w.key].Type, w.type);
  }
  const auto& name = by_key["Name"];
  EXPECT_EQ(name.HelpText, "全项目唯一");
  EXPECT_TRUE(name.Required);
  EXPECT_TRUE(name.Uneditable);
  EXPECT_FALSE(name.Readonly);
  EXPECT_EQ(name.Where, "eq");
  EXPECT_TRUE(by_key["ID"].Readonly);
  EXPECT_TRUE(by_key["Title"].BigColumn);
  EXPECT_EQ(by_key["CreatedAt"].Where, "range");
  EXPECT_TRUE(by_key["Servers"].MultiChoice);

  // Choices come from the project the descriptors are asked for.
  ASSERT_EQ(by_key["Servers"].Choices.size(), 1u);
  EXPECT_EQ(by_key["Servers"].Choices[0].Value.text, R"("s7")");
  EXPECT_EQ(by_key["Kind"].Choices.size(), 1u);
  // Kind is index 3 in the order above. With the "other" project it offers three choices, against
  // one for the "kesh" project.
  auto other = resource::ProjectRef::Of(8, rt::Project{.ID = 8, .ProjectType = "other"});
  auto desc2 = CommonResource::New<Gadget>().GetDtoFieldsDescInfo(other.get());
  ASSERT_TRUE(desc2);
  EXPECT_EQ((*desc2)[3].Choices.size(), 3u);

  // A missing provider: a warning and an empty (never null) list.
  EXPECT_TRUE(by_key["Note"].Choices.empty());
  // Two Gadget descriptor builds, one per project, have run since the capture began, and each logs
  // the missing provider once.
  EXPECT_EQ(logs.Count({"po Gadget choices GetNoSuchChoices function not found in model"}), 2u);
  Json j = reflect::ToJson(by_key["Note"]);
  EXPECT_EQ(j["choices"], Json::array());
  // Enabled's second choice is serialized with keys desc, value and type, with the value as a JSON
  // boolean.
  EXPECT_EQ(reflect::Dump(reflect::ToJson(by_key["Enabled"].Choices[1])), R"({"desc":"启用","value":true,"type":2})");

  // Only the record type named Project shows its ProjectId.
  auto pdesc = CommonResource::New<rt::Project>().GetDtoFieldsDescInfo(project.get());
  ASSERT_TRUE(pdesc);
  EXPECT_EQ((*pdesc)[1].Key, "ProjectId");
}

TEST(ResourceDescriptors, NoProjectStillDescribes) {
  // A null project still gives descriptors in the same order, with Name at index 1.
  auto desc = CommonResource::New<Gadget>().GetDtoFieldsDescInfo(nullptr);
  ASSERT_TRUE(desc);
  EXPECT_EQ((*desc)[1].Key, "Name");
}

TEST(ResourceUserSide, WireFormMasksAndHides) {
  rt::Operator op;
  op.ID = 1;
  op.UserName = "alice";
  op.UserPass = "$2b$10$hash";
  op.Secret = "internal";
  op.Permissions = {"a", "b"};
  op.CreatedAt = *utils::ParseLocal("2024/05/17 09:03:07");
  // On the user side, UserPass is masked as "***" and Secret is left out. Dates use the same local
  // form, and Permissions stays a JSON array.
  Json wire = CommonResource::New<rt::Operator>(Side::kUser).FromPo(op).ToCommonDto();
  EXPECT_EQ(wire["UserPass"], "***");
  EXPECT_FALSE(wire.contains("Secret"));
  EXPECT_EQ(wire["CreatedAt"], "2024/05/17 09:03:07");
  EXPECT_EQ(wire["Permissions"], J(R"(["a","b"])"));
}

TEST(ResourceUserSide, ListsKeepEmptyEntriesAndRefuseOtherValues) {
  auto r = CommonResource::New<rt::Operator>(Side::kUser);
  // Unlike the game side, a comma string keeps its empty entries ("a,,b" gives three), and arrays
  // keep empty strings.
  ASSERT_TRUE(r.FromDto(J(R"({"Permissions": "a,,b"})")));
  EXPECT_EQ(r.Po<rt::Operator>().Permissions, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(r.FromDto(J(R"({"Permissions": ["x", ""]})")));
  EXPECT_EQ(r.Po<rt::Operator>().Permissions, (std::vector<std::string>{"x", ""}));

  // A number, an object or a non-string item fails with kParamsInvalid and leaves the list set by
  // the last successful call.
  for (const char* bad : {R"({"Permissions": 5})", R"({"Permissions": {"a": 1}})", R"({"Permissions": [1]})"}) {
    SCOPED_TRACE(bad);
    auto st = r.FromDto(J(bad));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), errcode::kParamsInvalid);
    EXPECT_EQ(r.Po<rt::Operator>().Permissions, (std::vector<std::string>{"x", ""}));
  }
  // No nullable date-time handling on this side.
  auto st = r.FromDto(J(R"({"LastSeen": "2024/05/17 09:03:07"})"));
  ASSERT_FALSE(st);
  // The message gives the kind ptr and the type *Time, in the same form as Oddity's pointer field.
  EXPECT_EQ(st.error().msg(), "暂时不支持的前后端交互字段类型:ptr, 类型名:*Time");
}

TEST(ResourceUserSide, Descriptors) {
  auto desc = CommonResource::New<rt::Operator>(Side::kUser).GetDtoFieldsDescInfo();
  ASSERT_TRUE(desc) << desc.error().Text();
  std::vector<std::string> keys;
  for (const auto& d : *desc) keys.push_back(d.Key);
  // UserName has no BigColumn and no Where but is required. Permissions has its own type name and
  // LastSeen an empty one. Status is int with two choices, the second of value 1. UpdatedAt's name
  // equals its key here, while CreatedAt has a display name.
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "UserName", "UserPass", "CharacterName", "Permissions", "LastSeen",
                                            "Status", "CreatedAt", "UpdatedAt"}));
  const auto& user = (*desc)[1];
  EXPECT_FALSE(user.BigColumn);
  EXPECT_EQ(user.Where, "");
  EXPECT_TRUE(user.Required);
  EXPECT_EQ((*desc)[4].Type, "Permissions");
  EXPECT_EQ((*desc)[5].Type, "");
  EXPECT_EQ((*desc)[6].Type, "int");
  ASSERT_EQ((*desc)[6].Choices.size(), 2u);
  EXPECT_EQ((*desc)[6].Choices[1].Value.text, "1");
  EXPECT_EQ((*desc)[3].Choices.size(), 1u);
  EXPECT_EQ((*desc)[7].Name, "创建时间");
  EXPECT_EQ((*desc)[8].Name, "UpdatedAt");
}

TEST(ResourceDescriptors, FailingProviderFailsTheDescriptors) {
  auto broken = resource::ProjectRef::Of(9, rt::Project{.ID = 9, .ProjectType = "broken"});
  // A choices provider that fails, as with the "broken" project, fails the whole descriptor call
  // with its message, instead of the warning given for a missing provider.
  auto desc = CommonResource::New<Gadget>().GetDtoFieldsDescInfo(broken.get());
  ASSERT_FALSE(desc);
  EXPECT_EQ(desc.error().msg(), "kinds unavailable");
}

}  // namespace
