/*
 * Tests reflected record descriptions and the JSON and text forms built on them. Sample mixes
 * tagged and untagged fields, an optional list, nested records, an optional time, a field excluded
 * with "-", an omitempty field and raw JSON. Encoding follows declaration order and escapes HTML
 * characters; decoding matches keys without regard to case and reports type mismatches in a fixed
 * message format.
 */
#include <gtest/gtest.h>

#include "lib/reflect/json.h"

namespace demo {

struct Item {
  int ID = 0;
  int64_t Num = 0;
  std::string Desc;
};
REFLECT_RECORD(Item, RF(ID, R"(json:"id")"), RF(Num, R"(json:"num")"), RF(Desc, R"(json:"desc")"))

struct Sample {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  double Ratio = 0;
  std::optional<std::vector<std::string>> Servers;
  std::vector<Item> Items;
  std::optional<utils::Time> When;
  std::string Hidden;
  std::string Maybe;
  reflect::RawJson Any;
};
// The untagged On keeps its field name as its JSON key.
REFLECT_RECORD(Sample,
    RF(Name, R"(json:"name")"),
    RF(Count, R"(json:"count")"),
    RF(On),
    RF(Ratio, R"(json:"ratio")"),
    RF(Servers, R"(json:"servers")"),
    RF(Items, R"(json:"items")"),
    RF(When, R"(json:"when")"),
    RF(Hidden, R"(json:"-")"),
    RF(Maybe, R"(json:"maybe,omitempty")"),
    RF(Any, R"(json:"any")"))

}  // namespace demo

namespace {

TEST(ReflectTest, DescriptionKeepsDeclarationOrderAndTags) {
  const auto& r = reflect::RecordOf<demo::Sample>();
  ASSERT_EQ(r.fields.size(), 10u);
  EXPECT_EQ(r.fields[0].name, "Name");
  // An optional field's type is named as a pointer, with the wrapped list as its element type.
  EXPECT_EQ(r.fields[4].type->name, "*[]string");
  EXPECT_EQ(r.fields[4].type->elem->name, "[]string");
  EXPECT_EQ(r.fields[1].type->kind, reflect::Kind::kInt64);
  EXPECT_EQ(r.fields[7].JsonKey(), "-");
  EXPECT_EQ(r.fields[8].JsonKey(), "maybe");
  EXPECT_TRUE(r.fields[8].JsonOmitEmpty());
  EXPECT_EQ(r.Find("Ratio")->tags.Get("json"), "ratio");
}

TEST(ReflectTest, BadTagsFailAtFirstUse) {
  // A key outside the accepted set, an unterminated quote and a missing colon-quote form each
  // throw.
  EXPECT_THROW(reflect::Tags::Parse(R"(nmae:"x")"), std::logic_error);
  EXPECT_THROW(reflect::Tags::Parse(R"(name:"x)"), std::logic_error);
  EXPECT_THROW(reflect::Tags::Parse(R"(name=x)"), std::logic_error);
  auto t = reflect::Tags::Parse(R"(name:"封禁值" required:"true" where:"eq" desc:"a \"q\"")");
  EXPECT_EQ(t.Get("name"), "封禁值");
  // Flag is true for a "true" value and false for a key that is absent.
  EXPECT_TRUE(t.Flag("required"));
  EXPECT_FALSE(t.Flag("readonly"));
  EXPECT_EQ(t.Get("desc"), "a \"q\"");
}

TEST(ReflectTest, JsonEncodingIsGoCompatible) {
  demo::Sample s;
  // Holds HTML characters and an invalid byte; the invalid byte is encoded as U+FFFD (EF BF BD).
  s.Name = "a<b>&c \xff";
  s.Count = 1000000;
  s.On = true;
  s.Ratio = 0.5;
  s.Items = {{1001, 5, "剑"}};
  s.Hidden = "secret";
  s.Any.text = R"({"k":[1,2]})";
  // Hidden is left out and so is the empty omitempty Maybe; an empty optional gives null; the raw
  // JSON goes in verbatim.
  EXPECT_EQ(reflect::Marshal(s),
            "{\"name\":\"a\\u003cb\\u003e\\u0026c \xEF\xBF\xBD\",\"count\":1000000,\"On\":true,\"ratio\":0.5,"
            "\"servers\":null,\"items\":[{\"id\":1001,\"num\":5,\"desc\":\"剑\"}],\"when\":null,"
            "\"any\":{\"k\":[1,2]}}");
  // An engaged but empty optional list is written as [] rather than null.
  s.Servers = std::vector<std::string>{};
  s.Maybe = "m";
  s.Ratio = 1000000.0;  // integral floats print without a fraction
  std::string text = reflect::Marshal(s);
  EXPECT_NE(text.find("\"servers\":[]"), std::string::npos);
  EXPECT_NE(text.find("\"maybe\":\"m\""), std::string::npos);
  EXPECT_NE(text.find("\"ratio\":1000000,"), std::string::npos) << text;
}

TEST(ReflectTest, JsonDecodingMatchesKeysIgnoringCase) {
  auto s = reflect::Unmarshal<demo::Sample>(
      R"({"NAME":"x","count":7,"on":true,"servers":["s1"],"items":[{"ID":3,"num":4}],"unknown":1,"-":"y","Hidden":"z"})");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Name, "x");
  EXPECT_EQ(s->Count, 7);
  EXPECT_TRUE(s->On);
  ASSERT_TRUE(s->Servers.has_value());
  EXPECT_EQ(*s->Servers, std::vector<std::string>{"s1"});
  ASSERT_EQ(s->Items.size(), 1u);
  EXPECT_EQ(s->Items[0].ID, 3);
  EXPECT_EQ(s->Hidden, "");
}

TEST(ReflectTest, JsonDecodingErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"count":"7"})", "json: cannot unmarshal string into Go struct field Sample.count of type int64"},
      {R"({"items":[{"id":1.5}]})", "json: cannot unmarshal number 1.5 into Go struct field Item.id of type int"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Sample.name of type string"},
  };
  for (const auto& c : cases) {
    auto s = reflect::Unmarshal<demo::Sample>(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // Malformed JSON fails as well.
  EXPECT_FALSE(reflect::Unmarshal<demo::Sample>("{broken").has_value());
}

TEST(ReflectTest, TimesTravelAsRfc3339) {
  // POSIX TZ CST-8 means UTC+8, so times print with a +08:00 offset.
  setenv("TZ", "CST-8", 1);
  tzset();
  demo::Sample s;
  // Adding 120000 microseconds gives the .12 fraction in the text, with trailing zeros trimmed.
  s.When = utils::FromUnixSeconds(1741313702) + std::chrono::microseconds(120000);
  std::string text = reflect::Marshal(s);
  EXPECT_NE(text.find("\"when\":\"2025-03-07T10:15:02.12+08:00\""), std::string::npos) << text;
  auto back = reflect::Unmarshal<demo::Sample>(text);
  ASSERT_TRUE(back.has_value());
  // Decoding the text gives back the same instant.
  EXPECT_EQ(back->When, s.When);
}

TEST(ReflectTest, PlusVRendering) {
  demo::Sample s;
  s.Name = "n";
  s.Items = {{1, 2, "d"}, {3, 4, "e"}};
  // The "+" form prints field names, <nil> for empty optionals and null for empty raw JSON; the
  // plain form prints values only.
  EXPECT_EQ(fmt::format("{:+}", s),
            "{Name:n Count:0 On:false Ratio:0 Servers:<nil> Items:[{ID:1 Num:2 Desc:d} {ID:3 Num:4 Desc:e}] "
            "When:<nil> Hidden: Maybe: Any:null}");
  EXPECT_EQ(fmt::format("{}", s.Items[0]), "{1 2 d}");
  EXPECT_EQ(reflect::Sprint(std::vector<std::string>{"./all_in_one", "-h"}, true), "[./all_in_one -h]");
}

}  // namespace
