/*
 * Implements a generic repository over one reflected record type: filtered and paged listing,
 * fetch by id, create, edit, delete, a batch walk and a column clear. ParseWhereConditions2Sql
 * turns list conditions into one SQL fragment plus positional arguments. List feeds that same pair
 * to both the count and the page select, so the total matches the filter. On the game side, by-id
 * statements also carry a project restriction from projectWhere. Results shown to the front end
 * carry field descriptors from fieldsDesc. Records printed in error texts go through SprintPo, so
 * a password field is masked.
 */
#include "internal/resource/repo.h"

#include "lib/xlog/xlog.h"

namespace resource {

using reflect::Json;

namespace {

// An empty raw text means the condition gave no value. Text that fails to parse also becomes JSON
// null rather than an error, so later steps treat it as a missing value.
Json RawToJson(const reflect::RawJson& raw) {
  if (raw.text.empty()) return nullptr;
  auto parsed = reflect::Parse(raw.text);
  return parsed ? *parsed : Json(nullptr);
}

// %+v of the argument list: [v1 v2 ...], texts unquoted.
std::string SprintArgs(const db::Args& args) {
  // Used only for the debug log of List. For example, a text argument "a" followed by a null
  // prints as "[a <nil>]".
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const db::Value& v = args[i];
    if (v.IsNull()) {
      out += "<nil>";
    } else if (v.IsText()) {
      out += v.AsText();
    } else if (v.IsTime()) {
      out += reflect::Sprint(v.AsTime());
    } else {
      // Values that are not null, text or time, such as numbers and booleans, are rendered as SQL
      // literals.
      out += db::SqlLiteral(v);
    }
  }
  return out + "]";
}

// A null value becomes the zero time, which range filters read as an open bound. A non-text value
// fails with kParamsInvalid. Text that does not parse also becomes zero time, so a bad bound
// behaves like a missing one.
errcode::Result<db::Value> TimeArg(const dto::GetWhereCondition& c, const Json& v) {
  if (v.is_null()) return db::Value(utils::ZeroTime());
  if (!v.is_string()) {
    return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "where condition {} value {} is not a date-time text",
                                            c.Key, reflect::Dump(v)));
  }
  return db::Value(utils::ParseLocalOrZero(v.get<std::string>()));
}

// Only time values can count as zero here; a null or numeric argument never does.
bool IsZeroTimeArg(const db::Value& v) { return v.IsTime() && utils::IsZero(v.AsTime()); }

}  // namespace

// Error texts built from this include every field of the record.
std::string SprintPo(const Model& model, const void* po) {
  const reflect::Field* pass = model.record->Find("UserPass");
  if (pass == nullptr || pass->type->kind != reflect::Kind::kString) {
    return reflect::Sprint(po, model.record->type, true);
  }
  // The mask is written into a fresh copy, so the caller's record keeps its real password.
  std::shared_ptr<void> masked = model.record->New();
  model.record->copy(masked.get(), po);
  *static_cast<std::string*>(pass->Ptr(masked.get())) = "***";
  return reflect::Sprint(masked.get(), model.record->type, true);
}

// Each condition is matched to a record field by name. A condition whose key names no field, or a
// field without a column, adds nothing. Repeated keys each add their own fragment.
errcode::Result<WhereSql> ParseWhereConditions2Sql(const db::Session& db, const Model& model,
                                                   const std::vector<dto::GetWhereCondition>& conditions) {
  WhereSql out;
  // The fragment and its arguments are appended together, so placeholder order always matches
  // argument order.
  auto add = [&out](std::string frag) {
    if (!out.sql.empty()) out.sql += " AND ";
    out.sql += frag;
  };
  for (const auto& c : conditions) {
    for (const auto& f : model.record->fields) {
      if (f.name != c.Key) continue;
      const db::Column* col = model.meta->FindColumn(f.name);
      if (col == nullptr) continue;
      std::string column = db::Quote(col->name);
      Json j1 = RawToJson(c.Value1);
      Json j2 = RawToJson(c.Value2);

      // ProjectId always filters by equality on the first value, whether or not it has a where
      // tag.
      if (f.name == "ProjectId") {
        add(column + " = ?");
        out.args.push_back(db::FromJson(j1));
        continue;
      }
      std::string_view where = f.tags.Get("where");
      // Any other field without a where tag is skipped silently, even when the request names it.
      if (where.empty()) continue;

      bool is_time = f.type->kind == reflect::Kind::kTime;
      db::Value v1, v2;
      // Both values of a time field are validated, so a bad second value fails the request even
      // for operators that use only the first.
      if (is_time) {
        auto t1 = TimeArg(c, j1);
        if (!t1) return errcode::Unexpected(t1.error());
        auto t2 = TimeArg(c, j2);
        if (!t2) return errcode::Unexpected(t2.error());
        v1 = *t1;
        v2 = *t2;
      } else {
        v1 = db::FromJson(j1);
        v2 = db::FromJson(j2);
      }

      if (where == "eq") {
        // A multi-choice text list is stored as a JSON list, so equality becomes a containment
        // test built by the session's dialect. Its argument is the first value as text, and
        // non-text values are rendered through RenderWireText.
        if (f.tags.Get("type") == "[]string" && f.tags.Flag("multi_choice")) {
          add(db.JsonListContains(col->name));
          out.args.push_back(j1.is_string() ? db::Value(j1.get<std::string>()) : db::Value(RenderWireText(j1)));
        } else {
          add(column + " = ?");
          out.args.push_back(v1);
        }
      } else if (where == "gt" || where == "lt" || where == "ge" || where == "le" || where == "like") {
        // For "like" the first value is passed as given, so the caller supplies any wildcards.
        static const std::map<std::string_view, std::string_view> kOps = {
            {"gt", ">"}, {"lt", "<"}, {"ge", ">="}, {"le", "<="}, {"like", "like"}};
        add(fmt::format("{} {} ?", column, kOps.at(where)));
        out.args.push_back(v1);
      } else if (where == "range") {
        // For time ranges, a zero bound means that side is open. With only the first bound set,
        // the filter is "column >= first"; with only the second set, it is "column <= second".
        if (is_time && IsZeroTimeArg(v1) != IsZeroTimeArg(v2)) {
          if (!IsZeroTimeArg(v1)) {
            add(column + " >= ?");
            out.args.push_back(v1);
          } else {
            add(column + " <= ?");
            out.args.push_back(v2);
          }
        } else if (is_time && IsZeroTimeArg(v1)) {
          add(column + " <= ?");
          out.args.push_back(v2);
        } else {
          // A closed range pushes two arguments, lower then upper, matching the two placeholders.
          add(fmt::format("{} >= ? AND {} <= ?", column, column));
          out.args.push_back(v1);
          out.args.push_back(v2);
        }
      } else {
        // Any other where tag value fails the whole parse, discarding fragments already built.
        return errcode::Unexpected(errcode::Errorf("unsupport where tag {}", f.tags.text()));
      }
    }
  }
  return out;
}

// The session and model are held by reference, and meta_ is bound to the model's metadata here, so
// the repository must not outlive either.
CommonResourceRepoImpl::CommonResourceRepoImpl(db::Session& db, const Model& model, RepoOptions opts)
    : db_(db), model_(model), meta_(*model.meta), opts_(std::move(opts)) {}

// Only the game side passes the project on; user-side descriptors always see a null project. A
// caller-supplied function replaces the type's default descriptors entirely.
errcode::Result<FieldsDescList> CommonResourceRepoImpl::fieldsDesc(const ProjectPtr& project) const {
  const ProjectRef* p = opts_.side == Side::kGame ? project.get() : nullptr;
  if (opts_.fields_desc) return opts_.fields_desc(p);
  return FieldsDesc(model_, opts_.side, p);
}

// Returns an empty fragment with no arguments on the user side, or when the type has no ProjectId
// column.
std::pair<std::string, db::Args> CommonResourceRepoImpl::projectWhere(const ProjectPtr& project) const {
  if (opts_.side != Side::kGame) return {};
  const db::Column* col = meta_.FindColumn("ProjectId");
  if (col == nullptr) return {};
  // A null project binds id 0, so the statement then matches only rows stored with project id 0.
  return {db::Quote(col->name) + " = ?", db::Args{db::Value(project ? project->id : int64_t{0})}};
}

// Pages are numbered from 1. List adds no project restriction of its own; it filters by project
// only through a ProjectId condition.
errcode::Result<ListResult> CommonResourceRepoImpl::List(const ProjectPtr& project, const dto::CommonListReq& req) {
  if (req.PageNo <= 0 || req.PageLen <= 0) {
    return errcode::Unexpected(
        errcode::New(errcode::kParamsInvalid, "page no or page len invalid:{},{}", req.PageNo, req.PageLen));
  }
  WhereSql where;
  if (req.ParsedWhereConditions && !req.ParsedWhereConditions->Conditions.empty()) {
    auto parsed = ParseWhereConditions2Sql(db_, model_, req.ParsedWhereConditions->Conditions);
    if (!parsed) return errcode::Unexpected(parsed.error());
    where = std::move(*parsed);
    if (xlog::Enabled(xlog::kDebug)) {
      xlog::Debugf("list resource {} where sql:{}, args:{}", meta_.table, where.sql, SprintArgs(where.args));
    }
  }

  // The count uses the same filter as the select, so total_count is the filtered total, not the
  // page size.
  auto count = db_.Count(meta_, where.sql, where.args);
  if (!count) {
    return errcode::Unexpected(errcode::New(errcode::kDBError, "count resource {} error:{}", meta_.table, count.error()));
  }

  db::SelectQuery q;
  q.where = where.sql;
  q.args = std::move(where.args);
  // Rows are newest first when the type has a creation-time column; otherwise the database's order
  // is used.
  if (meta_.created_at != nullptr) q.order = db::Quote(meta_.created_at->name) + " desc";
  q.limit = req.PageLen;
  // The offset is computed in 64 bits. For example, PageNo 3 with PageLen 20 gives offset 40.
  q.offset = static_cast<int64_t>(req.PageNo - 1) * req.PageLen;
  auto page = db_.Select(meta_, q);
  if (!page) {
    return errcode::Unexpected(errcode::New(errcode::kDBError, "list resource {} error:{}", meta_.table, page.error()));
  }

  ListResult out;
  out.total_count = *count;
  out.rows.reserve(page->size());
  for (auto& po : *page) {
    CommonResource r(model_, opts_.side);
    r.FromPo(std::move(po));
    out.rows.push_back(std::move(r));
  }
  // Descriptors are fetched last, so a descriptor error discards an already loaded page.
  auto desc = fieldsDesc(project);
  if (!desc) return errcode::Unexpected(desc.error());
  out.fields_desc = std::move(*desc);
  return out;
}

// A missing row is not an error. It yields found false with a fresh resource and the descriptors
// still filled.
errcode::Result<GetResult> CommonResourceRepoImpl::GetById(const ProjectPtr& project, int64_t id) {
  GetResult out;
  out.resource = makeEmptyPo();
  auto [extra, extra_args] = projectWhere(project);
  // The row is read straight into the resource's record, with the project restriction added on the
  // game side.
  auto found = db_.FirstById(meta_, id, out.resource.ToPo(), extra, extra_args);
  if (!found) {
    return errcode::Unexpected(
        errcode::New(errcode::kDBError, "get resource:{} by id:{} error:{}", meta_.table, id, found.error()));
  }
  if (!*found) out.resource = makeEmptyPo();  // a failed read may have left values behind
  out.found = *found;
  auto desc = fieldsDesc(project);
  if (!desc) return errcode::Unexpected(desc.error());
  out.fields_desc = std::move(*desc);
  return out;
}

errcode::Result<CommonResource> CommonResourceRepoImpl::Create(const ProjectPtr& project, std::string_view resource,
                                                               const CommonDtoValues& dto) {
  // The dto is applied first, so a bad value fails before any check or insert.
  CommonResource res = makeEmptyPo();
  if (auto st = res.FromDto(dto); !st) return errcode::Unexpected(st.error());
  if (opts_.pre_create_checks) {
    // A string_view key can be looked up without building a string because the map uses a
    // transparent comparator.
    if (auto it = opts_.pre_create_checks->find(resource); it != opts_.pre_create_checks->end()) {
      if (auto st = it->second(project, dto); !st) return errcode::Unexpected(st.error());
    }
  }
  if (auto st = db_.Insert(meta_, res.ToPo()); !st) {
    // Only game-side duplicate-key failures become kDupData; everything else, on either side, is
    // kDBError.
    int code = opts_.side == Side::kGame && db::IsDuplicate(st.error()) ? errcode::kDupData : errcode::kDBError;
    return errcode::Unexpected(errcode::New(code, "create resource:{} obj:{} error:{}", meta_.table,
                                            SprintPo(model_, res.ToPo()), st.error()));
  }
  return res;
}

errcode::Status CommonResourceRepoImpl::Edit(const ProjectPtr& project, const CommonDtoValues& dto) {
  CommonResource res = makeEmptyPo();
  if (auto st = res.FromDto(dto); !st) return st;
  auto fail = [&](const errcode::Error& err) {
    return errcode::Unexpected(errcode::New(errcode::kDBError, "edit resource:{} obj:{} error:{}", meta_.table,
                                            SprintPo(model_, res.ToPo()), err));
  };
  // The id comes from the dto-filled record, so an edit without an id reads as id 0.
  int64_t id = res.GetId();

  // Each column value is read from the filled record, so it has already been converted to the
  // field's type. The id column is never set.
  if (opts_.side == Side::kUser) {
    // Operators and groups: only the named columns change, and an unknown id changes nothing.
    std::vector<std::pair<std::string, db::Value>> sets;
    for (auto it = dto.begin(); it != dto.end(); ++it) {
      const db::Column* col = meta_.FindColumn(it.key());
      if (col == nullptr || col == meta_.id) continue;
      sets.emplace_back(col->name, col->Get(res.ToPo()));
    }
    // A dto whose keys name no updatable column succeeds without a statement.
    if (sets.empty()) return {};
    auto n = db_.UpdateColumns(meta_, id, sets);
    if (!n) return fail(n.error());
    return {};
  }

  // On the game side, id 0 means a new record, so it is inserted.
  if (id == 0) {
    if (auto st = db_.Insert(meta_, res.ToPo()); !st) return fail(st.error());
    return {};
  }
  auto [extra, extra_args] = projectWhere(project);
  auto n = db_.UpdateById(meta_, res.ToPo(), extra, extra_args);
  if (!n) return fail(n.error());
  // If the update matched no row, because the id is unknown or belongs to another project, the
  // record is inserted with the dto's id.
  if (*n == 0) {
    if (auto st = db_.Insert(meta_, res.ToPo()); !st) return fail(st.error());
  }
  return {};
}

errcode::Result<DeleteResult> CommonResourceRepoImpl::Delete(const ProjectPtr& project, int64_t id) {
  // The row is read first so the caller gets it as it was. A row not found returns found false and
  // no delete is issued.
  auto got = GetById(project, id);
  if (!got) return errcode::Unexpected(got.error());
  DeleteResult out;
  out.resource = std::move(got->resource);
  if (!got->found) return out;
  auto [extra, extra_args] = projectWhere(project);
  // The delete carries the same project restriction as the read.
  auto n = db_.DeleteById(meta_, id, extra, extra_args);
  if (!n) {
    return errcode::Unexpected(
        errcode::New(errcode::kDBError, "delete resource:{} obj:{} error:{}", meta_.table, id, n.error()));
  }
  out.found = true;
  return out;
}

errcode::Status CommonResourceRepoImpl::ListPagination(std::string_view where, const db::Args& args,
                                                       const std::function<void(CommonResource&)>& fn) {
  // Each query uses offset paging. The walk stops at the first page shorter than 100 rows, so a
  // total that is an exact multiple of 100 costs one extra empty select.
  constexpr int64_t kPageLen = 100;
  for (int64_t page = 0;; ++page) {
    db::SelectQuery q;
    q.where = std::string(where);
    q.args = args;
    // Only unfiltered walks are ordered; filtered walks use the database's order.
    if (where.empty() && meta_.created_at != nullptr) q.order = db::Quote(meta_.created_at->name) + " desc";
    q.limit = kPageLen;
    q.offset = page * kPageLen;
    auto rows = db_.Select(meta_, q);
    if (!rows) return errcode::Unexpected(rows.error());
    for (auto& po : *rows) {
      CommonResource r(model_, opts_.side);
      r.FromPo(std::move(po));
      // fn is called once per row, in page order, and has no way to end the walk early.
      fn(r);
    }
    if (static_cast<int64_t>(rows->size()) < kPageLen) return {};
  }
}

// Stops at the first dto that fails and returns its error, discarding the resources already built.
errcode::Result<std::vector<CommonResource>> CommonResourceRepoImpl::MakeEntitiesByDtoList(
    const std::vector<CommonDtoValues>& dtos) {
  std::vector<CommonResource> out;
  out.reserve(dtos.size());
  for (const auto& d : dtos) {
    CommonResource r = makeEmptyPo();
    if (auto st = r.FromDto(d); !st) return errcode::Unexpected(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

errcode::Status CommonResourceRepoImpl::UpdateClearDelayInvokeCreateHookFieldN(int64_t id) {
  // The call fails for a type without this column. Otherwise it writes a default db::Value to the
  // column, and the affected-row count is not checked.
  const db::Column* col = meta_.FindColumn("DelayInvokeCreateHook");
  if (col == nullptr) return errcode::Unexpected(errcode::Errorf("{} has no delay_invoke_create_hook column", meta_.table));
  auto n = db_.UpdateColumns(meta_, id, {{col->name, db::Value()}});
  if (!n) return errcode::Unexpected(n.error());
  return {};
}

}  // namespace resource
