/*
 * Stores and pages history rows. List checks the paging values and builds a parameterised WHERE
 * from the non-empty filter fields. It then reads one page newest first and counts all matching
 * rows with the same WHERE and arguments, so total_count ignores paging.
 */
#include "apps/user/domain/repo/repo.h"

namespace user::repo {

namespace {

constexpr int kMaxPageLen = 1000;

class historyRepoImpl : public IHistoryRepo {
 public:
  explicit historyRepoImpl(db::Session& db) : db_(db) {}

  errcode::Status Create(model::History& row) override { return db_.Insert(db::MetaOf<model::History>(), &row); }

  errcode::Result<Page> List(const Filter& f) override {
    if (f.page_no < 1 || f.page_len < 1 || f.page_len > kMaxPageLen) {
      return errcode::Unexpected(
          errcode::New(errcode::kParamsInvalid, "pageNo or pageLen invalid:{},{}", f.page_no, f.page_len));
    }
    db::SelectQuery q;
    // Joins each condition with "and" and pushes its value, keeping the arguments in the same
    // order as the "?" marks.
    auto add = [&q](const char* cond, db::Value v) {
      if (!q.where.empty()) q.where += " and ";
      q.where += cond;
      q.args.push_back(std::move(v));
    };
    if (f.user_id != 0) add("`user_id` = ?", f.user_id);
    if (!f.op_resource_type.empty()) add("`op_resource_type` = ?", f.op_resource_type);
    if (!f.op_resource_group.empty()) add("`op_resource_group` = ?", f.op_resource_group);
    if (!f.op_resource_key.empty()) add("`op_resource_key` = ?", f.op_resource_key);
    if (!f.method.empty()) add("`method` = ?", f.method);
    // Rows written in the same instant keep their insertion order, newest first.
    q.order = "`created_at` desc, `id` desc";
    q.limit = f.page_len;
    // Widening before the multiply keeps large page numbers from overflowing int. For example,
    // page_no 3 with page_len 20 gives offset 40.
    q.offset = static_cast<int64_t>(f.page_no - 1) * f.page_len;

    const auto& meta = db::MetaOf<model::History>();
    Page page;
    auto st = db_.SelectEach(meta, q, [&page](void* rec) {
      // Each decoded record is moved into the page rather than copied.
      page.rows.push_back(std::move(*static_cast<model::History*>(rec)));
    });
    if (!st) return errcode::Unexpected(errcode::New(errcode::kDBError, "list error:{}", st.error()));
    // The count reuses q.where and q.args, but not the limit or offset.
    auto n = db_.Count(meta, q.where, q.args);
    if (!n) return errcode::Unexpected(errcode::New(errcode::kDBError, "count error:{}", n.error()));
    page.total_count = *n;
    return page;
  }

 private:
  db::Session& db_;
};

}  // namespace

std::unique_ptr<IHistoryRepo> NewHistoryRepo(db::Session& db) { return std::make_unique<historyRepoImpl>(db); }

}  // namespace user::repo
