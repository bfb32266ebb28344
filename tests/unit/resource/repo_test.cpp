// The repository on SQLite and on MariaDB: filters, paging, project scoping, writes.

#include <set>

#include <gtest/gtest.h>

#include "internal/resource/repo.h"
#include "tests/support/db/db_fixture.h"
#include "tests/unit/resource/log_capture.h"
#include "tests/unit/resource/records.h"

namespace {

using reflect::Json;
using resource::CommonResource;
using resource::ProjectPtr;
using rt::Gadget;

Json J(std::string_view text) { return Json::parse(text); }

// Every project reference here has type kesh and an id that matches its record, so GadgetKinds
// would return only the role kind.
ProjectPtr P(int64_t id) { return resource::ProjectRef::Of(id, rt::Project{.ID = id, .ProjectType = "kesh"}); }

// If the conditions do not parse, the test fails but still gets a request with no filter, so the
// call that follows runs unfiltered.
dto::CommonListReq Req(std::string_view conditions = "", int page_no = 1, int page_len = 100) {
  dto::CommonListReq req;
  req.PageNo = page_no;
  req.PageLen = page_len;
  if (!conditions.empty()) {
    auto parsed = reflect::Unmarshal<dto::ListWhereConditionInfo>(conditions);
    EXPECT_TRUE(parsed) << conditions;
    if (parsed) req.ParsedWhereConditions = *parsed;
  }
  return req;
}

class ResourceRepoTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    // All four tables are migrated even though repo_ serves only Gadget, because later tests open
    // Oddity and Operator repositories on the same database.
    auto st = db().Migrate({&db::MetaOf<rt::Project>(), &db::MetaOf<Gadget>(), &db::MetaOf<rt::Oddity>(),
                            &db::MetaOf<rt::Operator>()});
    ASSERT_TRUE(st) << st.error().Text();
    repo_ = resource::NewCommonResourceRepo<Gadget>(db());
  }

  // Creates a gadget in project `pid` from wire values.
  Gadget Make(int64_t pid, std::string_view values) {
    Json dto = J(values);
    // The pid argument overrides any ProjectId in the values, so callers never repeat it.
    dto["ProjectId"] = pid;
    auto r = repo_->Create(P(pid), "gadget", dto);
    EXPECT_TRUE(r) << r.error().Text();
    // On failure a zero Gadget is returned, so the test keeps running with the failure already
    // recorded.
    return r ? r->Po<Gadget>() : Gadget{};
  }

  int64_t Rows(std::string_view where = {}, const db::Args& args = {}) {
    auto n = db().Count(db::MetaOf<Gadget>(), where, args);
    EXPECT_TRUE(n) << n.error().Text();
    // A failed count gives -1, which no expected row count equals.
    return n.value_or(-1);
  }

  std::optional<Gadget> Read(int64_t id) {
    Gadget g;
    auto found = db().FirstById(db::MetaOf<Gadget>(), id, &g);
    EXPECT_TRUE(found) << found.error().Text();
    // A query error and a missing row both give nullopt.
    if (!found || !*found) return std::nullopt;
    return g;
  }

  std::vector<std::string> Names(const resource::ListResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.Po<Gadget>().Name);
    return out;
  }

  std::unique_ptr<resource::CommonResourceRepoImpl> repo_;
};

TEST_P(ResourceRepoTest, ListRejectsBadPaging) {
  // Page number and page length must each be at least 1. Each bad pair is refused with the same
  // message form, echoing both values.
  for (auto [no, len] : {std::pair{0, 20}, {1, 0}, {-1, 5}}) {
    auto r = repo_->List(P(1), Req("", no, len));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), errcode::kParamsInvalid);
    EXPECT_EQ(r.error().msg(), fmt::format("page no or page len invalid:{},{}", no, len));
  }
}

// The operator named in a condition is ignored: each field filters by its own where tag. For
// example, Level with op eq and value 10 applies gt and keeps gamma (15) and delta (20). Name with
// op like applies eq.
TEST_P(ResourceRepoTest, WhereConditionsFollowTheFieldsOwnTag) {
  Make(1, R"({"Name":"alpha","Title":"ab","Level":5,"Score":10,"Stars":1,"Power":100,"Price":1.5,
              "Servers":["s1","s2"],"CreatedAt":"2024/01/01 00:00:00"})");
  Make(1, R"({"Name":"beta","Title":"abc","Level":10,"Score":20,"Stars":2,"Power":200,"Price":2.5,
              "Servers":"s2","CreatedAt":"2024/01/02 00:00:00"})");
  Make(1, R"({"Name":"gamma","Title":"xab","Level":15,"Score":30,"Stars":3,"Power":300,"Price":3.5,
              "CreatedAt":"2024/01/03 00:00:00"})");
  Make(1, R"({"Name":"delta","Title":"d","Level":20,"Score":40,"Stars":4,"Power":400,"Price":4.5,
              "Servers":[],"CreatedAt":"2024/01/04 00:00:00"})");
  // The same name in project 2 shows that uniqueness is per project and that the ProjectId
  // condition excludes this row.
  Make(2, R"({"Name":"alpha","Servers":["s1"],"CreatedAt":"2024/01/02 12:00:00"})");

  struct Case {
    const char* cond;  // conditions besides the project's
    std::vector<std::string> want;  // in list order (created_at descending)
  };
  // Like without a wildcard is an exact match, so ab keeps only alpha, while ab% is a prefix
  // match. Range is inclusive at both ends, and a missing or empty bound is left open, but two
  // null bounds match nothing. For Servers, gamma, which has no list, matches every value, and
  // delta's empty list matches none. Beta's bare string s2 matches like a one-element list.
  // Unknown keys and keys in the wrong case are ignored, and quote characters in values match
  // literally.
  const std::vector<Case> cases = {
      {"", {"delta", "gamma", "beta", "alpha"}},
      {R"({"key":"Name","op":"like","value1":"beta"})", {"beta"}},
      {R"({"key":"Title","op":"like","value1":"ab"})", {"alpha"}},
      {R"({"key":"Title","op":"like","value1":"ab%"})", {"beta", "alpha"}},
      {R"({"key":"Level","op":"eq","value1":10})", {"delta", "gamma"}},
      {R"({"key":"Score","value1":20})", {"beta", "alpha"}},
      {R"({"key":"Stars","value1":"2"})", {"alpha"}},
      {R"({"key":"Power","value1":200})", {"delta", "gamma", "beta"}},
      {R"({"key":"Price","value1":2,"value2":4})", {"gamma", "beta"}},
      {R"({"key":"CreatedAt","value1":"2024/01/02 00:00:00","value2":"2024/01/03 00:00:00"})", {"gamma", "beta"}},
      {R"({"key":"CreatedAt","value1":"2024/01/03 00:00:00"})", {"delta", "gamma"}},
      {R"({"key":"CreatedAt","value2":"2024/01/02 00:00:00"})", {"beta", "alpha"}},
      {R"({"key":"CreatedAt","value1":"","value2":"2024/01/02 00:00:00"})", {"beta", "alpha"}},
      {R"({"key":"CreatedAt","value1":null,"value2":null})", {}},
      {R"({"key":"Servers","op":"eq","value1":"s1"})", {"gamma", "alpha"}},
      {R"({"key":"Servers","value1":"s2"})", {"gamma", "beta", "alpha"}},
      {R"({"key":"Servers","value1":"s9"})", {"gamma"}},
      {R"({"key":"Servers","value1":"s1') OR 1=1 --"})", {"gamma"}},
      {R"({"key":"Ratio","op":"eq","value1":99})", {"delta", "gamma", "beta", "alpha"}},
      {R"({"key":"Nope","op":"eq","value1":1})", {"delta", "gamma", "beta", "alpha"}},
      {R"({"key":"name","op":"eq","value1":"beta"})", {"delta", "gamma", "beta", "alpha"}},
      {R"({"key":"Name","value1":"x' OR '1'='1"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond);
    // Every case is prefixed with a ProjectId eq 1 condition. ProjectId has no where tag, yet it
    // filters by equality, whereas a condition on Ratio is dropped.
    std::string conds = std::string(R"({"conditions":[{"key":"ProjectId","op":"eq","value1":1})") +
                        (*c.cond ? std::string(",") + c.cond : "") + "]}";
    auto r = repo_->List(P(1), Req(conds));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Names(*r), c.want);
    EXPECT_EQ(r->total_count, static_cast<int64_t>(c.want.size()));
  }

  // Without the project condition every project's rows match.
  auto all = repo_->List(P(1), Req(R"({"conditions":[{"key":"Name","op":"eq","value1":"alpha"}]})"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total_count, 2);
}

TEST_P(ResourceRepoTest, ListPagesCountsAndLogsTheFilter) {
  // CreatedAt days 1 to 5 fix the descending order n5, n4, n3, n2, n1. Page 2 of length 2 is
  // therefore n3, n2, and page 3 holds only n1.
  for (int i = 1; i <= 5; ++i) Make(1, fmt::format(R"({{"Name":"n{}","CreatedAt":"2024/01/0{} 00:00:00"}})", i, i));
  Make(2, R"({"Name":"other"})");
  // Captures at the default debug threshold, where List logs its where clause and its arguments.
  rt::LogCapture logs;
  auto r = repo_->List(P(1), Req(R"({"conditions":[{"key":"ProjectId","value1":1}]})", 2, 2));
  ASSERT_TRUE(r) << r.error().Text();
  // total_count counts every matching row, not only the rows on this page.
  EXPECT_EQ(r->total_count, 5);
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"n3", "n2"}));
  EXPECT_FALSE(r->fields_desc.empty());
  EXPECT_EQ(r->fields_desc[1].Key, "Name");
  // List rows carry no project reference, even though P(1) was passed.
  EXPECT_FALSE(r->rows[0].Project);
  EXPECT_EQ(logs.Count({"list resource gadget where sql:`project_id` = ?, args:[1]"}), 1u);

  auto last = repo_->List(P(1), Req(R"({"conditions":[{"key":"ProjectId","value1":1}]})", 3, 2));
  ASSERT_TRUE(last);
  EXPECT_EQ(Names(*last), (std::vector<std::string>{"n1"}));
}

TEST_P(ResourceRepoTest, ListFailures) {
  auto odd = resource::NewCommonResourceRepo<rt::Oddity>(db());
  auto r = odd->List(P(1), Req(R"({"conditions":[{"key":"Code","op":"eq","value1":"c"}]})"));
  ASSERT_FALSE(r);
  // The unsupported tag fails the call even though the condition asked for eq.
  EXPECT_EQ(r.error().Text(), R"(unsupport where tag where:"between")");

  // A number where CreatedAt expects a time string is refused as invalid input.
  auto t = repo_->List(P(1), Req(R"({"conditions":[{"key":"CreatedAt","value1":5}]})"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code(), errcode::kParamsInvalid);
}

TEST_P(ResourceRepoTest, DuplicatesOnCreateAreCode10AndOnEditCode2) {
  Gadget a = Make(1, R"({"Name":"alpha"})");
  Gadget b = Make(1, R"({"Name":"beta"})");
  Make(2, R"({"Name":"alpha"})");

  auto dup = repo_->Create(P(1), "gadget", J(R"({"ProjectId":1,"Name":"alpha","Level":3})"));
  ASSERT_FALSE(dup);
  // A duplicate created within one project reports kDupData, with the attempted record and the
  // database error in the message. A duplicate reached by editing reports kDBError instead.
  EXPECT_EQ(dup.error().code(), errcode::kDupData);
  EXPECT_TRUE(dup.error().msg().starts_with("create resource:gadget obj:{ID:0 ProjectId:1 Name:alpha ")) << dup.error().msg();
  EXPECT_NE(dup.error().msg().find(" error:"), std::string::npos);

  Json edit = CommonResource::New<Gadget>().FromPo(b).ToCommonDto();
  edit["ProjectId"] = 1;
  edit["Name"] = "alpha";
  edit.erase("Attach");  // a never-set item list reads back as null, which the items kind refuses
  auto st = repo_->Edit(P(1), edit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), errcode::kDBError);
  EXPECT_TRUE(st.error().msg().starts_with("edit resource:gadget obj:{")) << st.error().msg();
  // The failed edit leaves b unchanged and adds no row.
  EXPECT_EQ(Read(b.ID)->Name, "beta");
  EXPECT_EQ(Rows(), 3);
  (void)a;
}

TEST_P(ResourceRepoTest, GetEditDeleteStayInTheProject) {
  Gadget mine = Make(1, R"({"Name":"mine","Level":7})");
  Gadget theirs = Make(2, R"({"Name":"theirs","Level":8})");

  auto got = repo_->GetById(P(1), mine.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->resource.Po<Gadget>().Name, "mine");
  EXPECT_FALSE(got->fields_desc.empty());

  // A row of another project reads as not found, with a zero record and the field descriptions
  // still filled.
  auto other = repo_->GetById(P(1), theirs.ID);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->found);
  EXPECT_EQ(other->resource.Po<Gadget>().ID, 0);
  EXPECT_FALSE(other->fields_desc.empty());

  // Editing another project's id: the update matches nothing and the insert under that id fails.
  Json edit = J(fmt::format(R"({{"ID":{},"ProjectId":1,"Name":"stolen","Level":1}})", theirs.ID));
  auto st = repo_->Edit(P(1), edit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), errcode::kDBError);
  EXPECT_EQ(Read(theirs.ID)->Name, "theirs");
  EXPECT_EQ(Read(theirs.ID)->ProjectId, 2);

  // Deleting another project's row, or an id that does not exist, succeeds with found false and
  // removes nothing.
  auto del = repo_->Delete(P(1), theirs.ID);
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->found);
  EXPECT_TRUE(Read(theirs.ID).has_value());

  auto gone = repo_->Delete(P(1), 424242);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->found);
  EXPECT_EQ(Rows(), 2);

  // A real delete returns the record it removed.
  auto ok = repo_->Delete(P(1), mine.ID);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->found);
  EXPECT_EQ(ok->resource.Po<Gadget>().Name, "mine");
  EXPECT_FALSE(Read(mine.ID).has_value());
  EXPECT_EQ(Rows(), 1);
}

TEST_P(ResourceRepoTest, EditWritesEveryColumnAndInsertsUnknownIds) {
  Gadget g = Make(1, R"({"Name":"full","Title":"t","Level":9,"Enabled":true,"Servers":["s1"],
                         "Attach":[{"id":1,"num":2,"desc":"d","item_type":3}],"ExpireAt":"2030/01/01 00:00:00"})");
  // Edit writes every column, so Servers and Attach, which are absent here, become null, and the
  // empty ExpireAt string clears the time.
  Json edit = J(fmt::format(R"({{"ID":{},"ProjectId":1,"Name":"full","Level":0,"Enabled":false,"ExpireAt":""}})", g.ID));
  ASSERT_TRUE(repo_->Edit(P(1), edit));
  auto stored = Read(g.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Level, 0);
  EXPECT_FALSE(stored->Enabled);
  EXPECT_EQ(stored->Title, "");  // not in the map: written as its zero value
  EXPECT_FALSE(stored->Servers.has_value());
  EXPECT_FALSE(stored->Attach.has_value());
  EXPECT_FALSE(stored->ExpireAt.has_value());
  EXPECT_GE(stored->UpdatedAt, g.UpdatedAt);

  // An id that matches no row is inserted under that id instead of failing.
  ASSERT_TRUE(repo_->Edit(P(1), J(R"({"ID":777,"ProjectId":1,"Name":"new under its id","Level":4})")));
  auto created = repo_->GetById(P(1), 777);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->found);
  EXPECT_EQ(created->resource.Po<Gadget>().Name, "new under its id");

  // ID 0 also inserts a row. The row is counted by its name because its id is not returned.
  ASSERT_TRUE(repo_->Edit(P(1), J(R"({"ID":0,"ProjectId":1,"Name":"id zero"})")));
  EXPECT_EQ(Rows(fmt::format("{} = ?", db::Quote("name")), {db::Value("id zero")}), 1);
}

TEST_P(ResourceRepoTest, RejectedValuesStoreNothing) {
  // The items kind refuses Attach as null before any row is written.
  auto c = repo_->Create(P(1), "gadget", J(R"({"ProjectId":1,"Name":"x","Attach":null})"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), errcode::kParamsInvalid);
  EXPECT_EQ(Rows(), 0);

  Gadget g = Make(1, R"({"Name":"kept","Level":3})");
  // An array for the integer Level fails conversion, and the row keeps its old name and level.
  auto e = repo_->Edit(P(1), J(fmt::format(R"({{"ID":{},"ProjectId":1,"Name":"changed","Level":[4]}})", g.ID)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), errcode::kParamsInvalid);
  EXPECT_EQ(Read(g.ID)->Name, "kept");
  EXPECT_EQ(Read(g.ID)->Level, 3);

  // A single bad element, here a number in the string list Servers, fails the whole batch.
  auto m = repo_->MakeEntitiesByDtoList({J(R"({"Name":"a"})"), J(R"({"Servers":[1]})")});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), errcode::kParamsInvalid);
}

TEST_P(ResourceRepoTest, PreCreateCheckRunsForItsResourceOnly) {
  int64_t seen_project = -1;
  std::string seen_name;
  // The check is keyed by the resource name passed to Create. It receives the project and the raw
  // DTO, and its error comes back unchanged.
  auto checks = std::make_shared<resource::PreCreateChecks>();
  (*checks)["gadget"] = [&](const ProjectPtr& p, const resource::CommonDtoValues& dto) -> errcode::Status {
    seen_project = p->id;
    seen_name = dto.value("Name", "");
    return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "gadget refused"));
  };
  auto checked = resource::NewCommonResourceRepo<Gadget>(db(), {.pre_create_checks = checks});
  auto r = checked->Create(P(4), "gadget", J(R"({"ProjectId":4,"Name":"n"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "gadget refused");
  EXPECT_EQ(seen_project, 4);
  EXPECT_EQ(seen_name, "n");
  EXPECT_EQ(Rows(), 0);
  // The same record type under the name other skips the check and is stored.
  ASSERT_TRUE(checked->Create(P(4), "other", J(R"({"ProjectId":4,"Name":"n"})")));
  EXPECT_EQ(Rows(), 1);
}

TEST_P(ResourceRepoTest, ListPaginationWalksPagesOf100) {
  // Rows are inserted directly through a session in one transaction, bypassing the repository.
  auto fill = [&](int64_t pid, int n) {
    auto st = db().Transaction([&](db::Session& s) -> errcode::Status {
      for (int i = 0; i < n; ++i) {
        Gadget g;
        g.ProjectId = pid;
        g.Name = fmt::format("p{}-{}", pid, i);
        if (auto ins = s.Insert(db::MetaOf<Gadget>(), &g); !ins) return ins;
      }
      return {};
    });
    ASSERT_TRUE(st) << st.error().Text();
  };
  fill(1, 250);
  fill(2, 200);

  struct Case {
    std::string where;
    db::Args args;
    size_t rows, pages;
  };
  // ListPagination reads pages of 100 and stops after a short page. 250 rows take 100, 100 and 50,
  // which is 3 queries. 200 rows take 100, 100 and 0, also 3 queries. 450 rows take four full
  // pages and one page of 50, which is 5 queries.
  const Case cases[] = {
      {fmt::format("{} = ?", db::Quote("project_id")), {db::Value(1)}, 250, 3},
      {fmt::format("{} = ?", db::Quote("project_id")), {db::Value(2)}, 200, 3},
      {"", {}, 450, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Trace level is used so the generated SQL, with its LIMIT, appears in the captured lines.
    rt::LogCapture logs(xlog::kTrace);
    std::set<int64_t> ids;
    size_t calls = 0;
    auto st = repo_->ListPagination(c.where, c.args, [&](CommonResource& r) {
      ++calls;
      ids.insert(r.GetId());
    });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(calls, c.rows);
    // The number of distinct ids equals the call count, so no row is visited twice across pages.
    EXPECT_EQ(ids.size(), c.rows);
    EXPECT_EQ(logs.Count({"FROM `gadget`", "LIMIT 100"}), c.pages);
  }
}

TEST_P(ResourceRepoTest, ClearDelayInvokeCreateHookTouchesOnlyThatColumn) {
  Gadget g = Make(1, R"({"Name":"mail","DelayInvokeCreateHook":"2030/01/01 10:00:00","Level":5})");
  ASSERT_TRUE(g.DelayInvokeCreateHook.has_value());
  auto before = Read(g.ID);
  // Only that column is written, so UpdatedAt and Level keep their values.
  ASSERT_TRUE(repo_->UpdateClearDelayInvokeCreateHookFieldN(g.ID));
  auto after = Read(g.ID);
  EXPECT_FALSE(after->DelayInvokeCreateHook.has_value());
  EXPECT_EQ(after->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(after->Level, 5);

  auto odd = resource::NewCommonResourceRepo<rt::Oddity>(db());
  // Oddity has no such column, so the call fails.
  EXPECT_FALSE(odd->UpdateClearDelayInvokeCreateHookFieldN(1));
}

TEST_P(ResourceRepoTest, MakeEntitiesByDtoListBuildsFreshRecords) {
  // Builds records from DTOs without storing them. An ID given in the DTO is kept, and a missing
  // one stays 0.
  auto m = repo_->MakeEntitiesByDtoList({J(R"({"Name":"a","ID":3})"), J(R"({"Name":"b"})")});
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].GetId(), 3);
  EXPECT_EQ((*m)[1].Po<Gadget>().Name, "b");
  EXPECT_EQ((*m)[1].GetId(), 0);
  EXPECT_EQ(Rows(), 0);
}

TEST_P(ResourceRepoTest, UserSideTwin) {
  // The user side is called with a null project and the resource name user.
  auto users = resource::NewCommonResourceRepo<rt::Operator>(db(), {.side = resource::Side::kUser});
  auto bob = users->Create(nullptr, "user", J(R"({"UserName":"bob","UserPass":"$2b$10$secrethash","Status":1,
                                                   "Permissions":["a",""],"CharacterName":"qa"})"));
  ASSERT_TRUE(bob) << bob.error().Text();
  int64_t id = bob->GetId();
  // The DTO form masks UserPass as ***.
  EXPECT_EQ(bob->ToCommonDto()["UserPass"], "***");

  auto dup = users->Create(nullptr, "user", J(R"({"UserName":"bob","UserPass":"$2b$10$otherhash"})"));
  ASSERT_FALSE(dup);
  // Unlike the game side, a duplicate here reports kDBError, and the message masks the new
  // password hash instead of printing it.
  EXPECT_EQ(dup.error().code(), errcode::kDBError);
  EXPECT_NE(dup.error().msg().find("UserPass:***"), std::string::npos);
  EXPECT_EQ(dup.error().msg().find("otherhash"), std::string::npos);

  // Only the named columns change; zero values are written.
  ASSERT_TRUE(users->Edit(nullptr, J(fmt::format(R"({{"ID":{},"Status":0,"CharacterName":""}})", id))));
  auto got = users->GetById(nullptr, id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->found);
  const auto& op = got->resource.Po<rt::Operator>();
  EXPECT_EQ(op.Status, 0);
  EXPECT_EQ(op.CharacterName, "");
  EXPECT_EQ(op.UserName, "bob");
  EXPECT_EQ(op.UserPass, "$2b$10$secrethash");
  EXPECT_EQ(op.Permissions, (std::vector<std::string>{"a", ""}));

  // An id that no row has changes nothing.
  ASSERT_TRUE(users->Edit(nullptr, J(R"({"ID":999,"UserName":"ghost"})")));
  auto list = users->List(nullptr, Req());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->total_count, 1);
  EXPECT_EQ(list->fields_desc[2].Key, "UserPass");
  // UserName's eq where tag shows as empty in the field descriptions on this side.
  EXPECT_EQ(list->fields_desc[1].Where, "");

  auto del = users->Delete(nullptr, id);
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->found);
}

DBTEST_INSTANTIATE(ResourceRepoTest);

}  // namespace
