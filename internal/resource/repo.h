#pragma once
// The generic repository of one resource: list with filters and paging, get by id,
// create, edit, delete, and a page-by-page walk for background jobs.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/db.h"
#include "internal/errcode/errcode.h"
#include "internal/model/dto/dto.h"
#include "internal/resource/model.h"
#include "internal/resource/resource.h"

namespace resource {

using FieldsDescList = std::vector<dto::CommonDtoFieldDesc>;
// The descriptor function a repository calls with the request's project.
using FieldsDescFun = std::function<errcode::Result<FieldsDescList>(const ProjectRef* project)>;
// A check run before a create of one resource key; its error fails the create unchanged.
using PreCreateCheck = std::function<errcode::Status(const ProjectPtr& project, const CommonDtoValues& dto)>;
using PreCreateChecks = std::map<std::string, PreCreateCheck, std::less<>>;

struct ListResult {
  int64_t total_count = 0;
  FieldsDescList fields_desc;
  std::vector<CommonResource> rows;
};

struct GetResult {
  FieldsDescList fields_desc;
  CommonResource resource;
  bool found = false;
};

struct DeleteResult {
  CommonResource resource;  // the record as it was, or a fresh one when none was found
  bool found = false;
};

class ICommonResourceRepo {
 public:
  virtual ~ICommonResourceRepo() = default;

  virtual errcode::Result<ListResult> List(const ProjectPtr& project, const dto::CommonListReq& req) = 0;
  virtual errcode::Result<GetResult> GetById(const ProjectPtr& project, int64_t id) = 0;
  virtual errcode::Result<CommonResource> Create(const ProjectPtr& project, std::string_view resource,
                                                 const CommonDtoValues& dto) = 0;
  virtual errcode::Status Edit(const ProjectPtr& project, const CommonDtoValues& dto) = 0;
  virtual errcode::Result<DeleteResult> Delete(const ProjectPtr& project, int64_t id) = 0;
  // Walks the rows passing `where` (all rows when empty) 100 at a time.
  virtual errcode::Status ListPagination(std::string_view where, const db::Args& args,
                                         const std::function<void(CommonResource&)>& fn) = 0;
  virtual errcode::Result<std::vector<CommonResource>> MakeEntitiesByDtoList(
      const std::vector<CommonDtoValues>& dtos) = 0;
  virtual errcode::Status UpdateClearDelayInvokeCreateHookFieldN(int64_t id) = 0;
};

struct RepoOptions {
  Side side = Side::kGame;
  // Replaces the default descriptors of the type (GetDtoFieldsDescInfo).
  FieldsDescFun fields_desc;
  // Shared by every repository of a catalogue; null for none.
  std::shared_ptr<const PreCreateChecks> pre_create_checks;
};

class CommonResourceRepoImpl : public ICommonResourceRepo {
 public:
  CommonResourceRepoImpl(db::Session& db, const Model& model, RepoOptions opts = {});

  errcode::Result<ListResult> List(const ProjectPtr& project, const dto::CommonListReq& req) override;
  errcode::Result<GetResult> GetById(const ProjectPtr& project, int64_t id) override;
  errcode::Result<CommonResource> Create(const ProjectPtr& project, std::string_view resource,
                                         const CommonDtoValues& dto) override;
  errcode::Status Edit(const ProjectPtr& project, const CommonDtoValues& dto) override;
  errcode::Result<DeleteResult> Delete(const ProjectPtr& project, int64_t id) override;
  errcode::Status ListPagination(std::string_view where, const db::Args& args,
                                 const std::function<void(CommonResource&)>& fn) override;
  errcode::Result<std::vector<CommonResource>> MakeEntitiesByDtoList(
      const std::vector<CommonDtoValues>& dtos) override;
  errcode::Status UpdateClearDelayInvokeCreateHookFieldN(int64_t id) override;

  const Model& model() const { return model_; }

 private:
  CommonResource makeEmptyPo() const { return CommonResource(model_, opts_.side); }
  errcode::Result<FieldsDescList> fieldsDesc(const ProjectPtr& project) const;
  // The project restriction of by-id statements ("" when the type is not project-scoped).
  std::pair<std::string, db::Args> projectWhere(const ProjectPtr& project) const;

  db::Session& db_;
  const Model& model_;
  const db::ModelMeta& meta_;
  RepoOptions opts_;
};

template <db::Model T>
std::unique_ptr<CommonResourceRepoImpl> NewCommonResourceRepo(db::Session& db, RepoOptions opts = {}) {
  return std::make_unique<CommonResourceRepoImpl>(db, Model::Of<T>(), std::move(opts));
}

// The SQL filter of a list request's conditions for the type: fragments joined with
// " AND " and their arguments in the same order.
struct WhereSql {
  std::string sql;
  db::Args args;
};
errcode::Result<WhereSql> ParseWhereConditions2Sql(const db::Session& db, const Model& model,
                                                   const std::vector<dto::GetWhereCondition>& conditions);

// A record rendered as "%+v" with any password field shown as "***".
std::string SprintPo(const Model& model, const void* po);

}  // namespace resource
