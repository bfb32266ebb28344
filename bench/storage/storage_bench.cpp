// List and create through the resource repository against the same statements run
// directly through the database library, in one process and one run.
//
//   storage_bench sqlite <file>
//   storage_bench mysql <database>    (server from AIO_TEST_MYSQL_ADDR/_USER/_PASS)
//
// AIO_BENCH_ROWS (default 1000000) and AIO_BENCH_PROJECTS (default 10) size the table.

#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/logger.h"
#include "internal/db/timefmt.h"
#include "internal/resource/repo.h"
#include "lib/xlog/xlog.h"

namespace bench {

// One row of bench_item. The named indexes share the columns that Run's count and page statements
// filter and sort on: project_id, server_conf_id and created_at. The field order is the column
// order Run uses for its SELECT list.
struct BenchItem {
  int64_t ID = 0;
  int64_t ProjectId = 0;
  std::string ServerConfID;
  std::string Name;
  int64_t Level = 0;
  std::string Content;
  utils::Time CreatedAt;
  utils::Time UpdatedAt;
};
REFLECT_RECORD(BenchItem,
    RF(ID, R"(gorm:"primaryKey" readonly:"true")"),
    // The single-column index comes last: SQLite then prefers it, the narrowest, for counts.
    RF(ProjectId, R"(gorm:"index:idx_bench_project_created;index:idx_bench_project_server;index:idx_project_id")"),
    RF(ServerConfID, R"(gorm:"size:64;index:idx_bench_project_server" name:"区服id" where:"eq")"),
    RF(Name, R"(gorm:"size:64" name:"名称" required:"true")"),
    RF(Level, R"(name:"等级" where:"ge")"),
    RF(Content, R"(name:"内容" big_column:"true")"),
    RF(CreatedAt, R"(gorm:"index:idx_bench_project_created;index:idx_bench_project_server" readonly:"true" where:"range")"),
    RF(UpdatedAt, R"(readonly:"true")"))
inline const char* TableName(const BenchItem*) { return "bench_item"; }

using Clock = std::chrono::steady_clock;
using Param = std::variant<int64_t, std::string>;

// Every failure in the bench ends here with exit status 1; std::exit does not unwind the stack, so
// open statements and connections are not released by destructors.
[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "storage bench: {}\n", what);
  std::exit(1);
}
template <class T>
T Must(errcode::Result<T> r, std::string_view what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().Text()));
  return std::move(*r);
}
// Overload for calls that return only a Status.
void Must(const errcode::Status& st, std::string_view what) {
  if (!st) Die(fmt::format("{}: {}", what, st.error().Text()));
}

// The reference: statements prepared, bound, run and read with the library's own API.
class Direct {
 public:
  // Virtual so that main's unique_ptr<Direct> destroys the backend's connection.
  virtual ~Direct() = default;
  // Runs a one-column statement and returns the integer in its first row; dies when there is no
  // row.
  virtual int64_t Count(const std::string& sql, const std::vector<Param>& params) = 0;
  // Reads every column of every row; returns the row count.
  virtual size_t Page(const std::string& sql, const std::vector<Param>& params) = 0;
  // `params` carries the first five columns; each backend appends `now` twice, for created_at and
  // updated_at.
  virtual void Insert(const std::string& sql, const std::vector<Param>& params, utils::Time now) = 0;
  size_t checksum = 0;  // keeps the reads observable
};

// A second connection to the same SQLite file the repository uses.
class SqliteDirect : public Direct {
 public:
  explicit SqliteDirect(const std::string& file) {
    // Without SQLITE_OPEN_CREATE the file must already exist, which is why main migrates before
    // building this. NOMUTEX is enough because only the bench thread uses this connection.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Die(fmt::format("sqlite open {}: {}", file, sqlite3_errmsg(db_)));
    }
    // Waits up to 5 s for locks held by the repository's connection instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA synchronous=NORMAL");
  }
  ~SqliteDirect() override { sqlite3_close_v2(db_); }

  int64_t Count(const std::string& sql, const std::vector<Param>& params) override {
    sqlite3_stmt* s = Prepare(sql, params);
    // The first step must produce a row; column 0 is read as a 64-bit integer.
    if (sqlite3_step(s) != SQLITE_ROW) Die(sqlite3_errmsg(db_));
    int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }

  // Decodes every column into a Param, so the read costs about what decoding rows costs. Integers
  // stay int64; anything else, including NULL and reals, is read as text.
  size_t Page(const std::string& sql, const std::vector<Param>& params) override {
    sqlite3_stmt* s = Prepare(sql, params);
    size_t rows = 0;
    int rc;
    // The column count is taken once and the row vector is reused for every row.
    int n = sqlite3_column_count(s);
    std::vector<Param> row(n);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) {
        if (sqlite3_column_type(s, i) == SQLITE_INTEGER) {
          row[i] = static_cast<int64_t>(sqlite3_column_int64(s, i));
        } else {
          // Text is fetched before its byte count, the order SQLite needs for the length to match
          // the converted text. A NULL gives a null pointer and zero bytes, hence the empty
          // fallback.
          const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
          row[i] = std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
        }
      }
      // Adds the column count per row, so a page of 20 rows with 8 columns adds 160.
      checksum += row.size();
      ++rows;
    }
    // Stepping stops at the first non-row result; only SQLITE_DONE counts as a clean end.
    if (rc != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_finalize(s);
    return rows;
  }

  // Copies the five caller values and adds the SQLite-formatted time twice, giving the seven
  // parameters of the insert statement.
  void Insert(const std::string& sql, const std::vector<Param>& params, utils::Time now) override {
    std::vector<Param> all = params;
    all.emplace_back(db::FormatSqliteTime(now));
    all.emplace_back(db::FormatSqliteTime(now));
    sqlite3_stmt* s = Prepare(sql, all);
    if (sqlite3_step(s) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    // The new rowid feeds the checksum, so inserts count as observable work too.
    checksum += static_cast<size_t>(sqlite3_last_insert_rowid(db_));
    sqlite3_finalize(s);
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
  }
  // Binds parameters by position starting at 1. SQLITE_TRANSIENT makes SQLite copy each string, so
  // the Param vector may go away after this returns. The caller must finalize the returned
  // statement.
  sqlite3_stmt* Prepare(const std::string& sql, const std::vector<Param>& params) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
      Die(sqlite3_errmsg(db_));
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int rc;
      if (const auto* v = std::get_if<int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(s, static_cast<int>(i + 1), *v);
      } else {
        const auto& t = std::get<std::string>(params[i]);
        rc = sqlite3_bind_text64(s, static_cast<int>(i + 1), t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) Die(sqlite3_errmsg(db_));
    }
    return s;
  }
  sqlite3* db_ = nullptr;
};

class MysqlDirect : public Direct {
 public:
  MysqlDirect(const std::string& addr, const std::string& user, const std::string& pass, const std::string& database) {
    m_ = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
    std::string host = addr;
    unsigned port = 3306;
    if (auto colon = addr.rfind(':'); colon != std::string::npos) {
      host = addr.substr(0, colon);
      port = static_cast<unsigned>(std::stoul(addr.substr(colon + 1)));
    }
    if (!mysql_real_connect(m_, host.c_str(), user.c_str(), pass.c_str(), database.c_str(), port, nullptr,
                            CLIENT_FOUND_ROWS)) {
      Die(fmt::format("mysql connect: {}", mysql_error(m_)));
    }
  }
  ~MysqlDirect() override { mysql_close(m_); }

  int64_t Count(const std::string& sql, const std::vector<Param>& params) override {
    MYSQL_STMT* s = Run(sql, params);
    long long n = 0;
    MYSQL_BIND b;
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &n;
    // Any non-zero fetch result dies, including no row and MYSQL_DATA_TRUNCATED.
    if (mysql_stmt_bind_result(s, &b) != 0 || mysql_stmt_fetch(s) != 0) Die(mysql_stmt_error(s));
    mysql_stmt_close(s);
    return n;
  }

  size_t Page(const std::string& sql, const std::vector<Param>& params) override {
    MYSQL_STMT* s = Run(sql, params);
    // Buffers the whole result on the client before the output buffers are bound and rows are
    // fetched.
    if (mysql_stmt_store_result(s) != 0) Die(mysql_stmt_error(s));
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<long long> ints(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<std::array<char, 512>> texts(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      b.is_null = &nulls[i];
      b.length = &lengths[i];
      // Integer columns go into long long and DATETIME into MYSQL_TIME. Every other type is
      // fetched as text into a 512-byte buffer.
      switch (fields[i].type) {
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_TINY:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case MYSQL_TYPE_DATETIME:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        default:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts[i].data();
          b.buffer_length = texts[i].size();
      }
    }
    if (mysql_stmt_bind_result(s, binds.data()) != 0) Die(mysql_stmt_error(s));
    size_t rows = 0;
    std::vector<Param> row(n);
    while (true) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is treated as an error. MYSQL_DATA_TRUNCATED, returned for text longer than 512
      // bytes, falls through, and the row is counted with its value cut to the buffer.
      if (rc == 1) Die(mysql_stmt_error(s));
      for (unsigned i = 0; i < n; ++i) {
        if (binds[i].buffer_type == MYSQL_TYPE_LONGLONG) {
          row[i] = static_cast<int64_t>(ints[i]);
        } else if (binds[i].buffer_type == MYSQL_TYPE_DATETIME) {
          // The date is folded into one integer as year*10000 + month*100 + day, so month 3 and
          // day 7 of year Y give Y*10000 + 307.
          row[i] = static_cast<int64_t>(times[i].year * 10000 + times[i].month * 100 + times[i].day);
        } else {
          // lengths[i] holds the full value length, so it is capped at the buffer size before
          // copying.
          row[i] = std::string(texts[i].data(), std::min<unsigned long>(lengths[i], texts[i].size()));
        }
      }
      checksum += row.size();
      ++rows;
    }
    mysql_free_result(meta);
    mysql_stmt_close(s);
    return rows;
  }

  // Passes `now` so that Run binds it as the sixth and seventh parameters; the insert id then
  // feeds the checksum.
  void Insert(const std::string& sql, const std::vector<Param>& params, utils::Time now) override {
    MYSQL_STMT* s = Run(sql, params, now);
    checksum += static_cast<size_t>(mysql_stmt_insert_id(s));
    mysql_stmt_close(s);
  }

 private:
  // Runs a statement whose last two parameters, when `now` is given, are that date-time.
  MYSQL_STMT* Run(const std::string& sql, const std::vector<Param>& params,
                  std::optional<utils::Time> now = std::nullopt) {
    // Preparation fails either on init or on prepare; the error text comes from the statement when
    // one exists.
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (!s || mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) Die(s ? mysql_stmt_error(s) : "stmt init");
    // For the insert, 5 values plus `now` give 7 binds, one for each placeholder of insert_sql.
    size_t total = params.size() + (now ? 2 : 0);
    std::vector<MYSQL_BIND> binds(total);
    std::vector<long long> ints(params.size());
    std::vector<unsigned long> lengths(params.size());
    MYSQL_TIME t{};
    if (now) {
      db::DateTimeParts p = db::ToDbParts(*now);
      t.year = p.year;
      t.month = p.month;
      t.day = p.day;
      t.hour = p.hour;
      t.minute = p.minute;
      t.second = p.second;
      t.second_part = p.micros;
      t.time_type = MYSQL_TIMESTAMP_DATETIME;
    }
    // Every bind past the caller's values points at the single MYSQL_TIME `t`.
    for (size_t i = 0; i < total; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      if (i >= params.size()) {
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &t;
      } else if (const auto* v = std::get_if<int64_t>(&params[i])) {
        ints[i] = *v;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else {
        const auto& text = std::get<std::string>(params[i]);
        lengths[i] = text.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(text.data());
        b.buffer_length = text.size();
        b.length = &lengths[i];
      }
    }
    // Binding is skipped when the statement has no placeholders. The local buffers (ints, lengths,
    // t) and the caller's strings are read during mysql_stmt_execute, which runs before they leave
    // scope.
    if (total > 0 && mysql_stmt_bind_param(s, binds.data()) != 0) Die(mysql_stmt_error(s));
    if (mysql_stmt_execute(s) != 0) Die(mysql_stmt_error(s));
    // Returns the executed statement; the caller fetches from it and must close it.
    return s;
  }
  MYSQL* m_ = nullptr;
};

// Captures log lines while statement tracing is checked.
class Capture : public xlog::Output {
 public:
  // Keeps every line under the mutex, so Write and Saw may run on different threads. It always
  // reports success.
  bool Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return true;
  }
  // Substring search over all lines captured so far.
  bool Saw(std::string_view text) {
    std::lock_guard lk(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  // An unset or empty variable gives the default; text that is not a number gives 0.
  return v && *v ? std::atoll(v) : def;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread: SQLite works on the caller's thread, so this is the list's own cost
// whatever else competes for the processors.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds become milliseconds: 2 s plus 500000 ns gives 2000.5.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  // An empty sample gives 0 rather than dividing by zero.
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  // Works on a copy and returns the upper middle element for even sizes: with 4 values it returns
  // the one at sorted index 2.
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Fills bench_item once. A table that already holds at least `rows` rows is reused as is, and a
// partly filled table is refused. Rows go in transactions of up to 50000 (kBatch*100), each split
// into multi-row INSERTs of 500 rows with 7 parameters per row.
void Load(db::DB& db, int64_t rows, int64_t projects) {
  const auto& meta = db::MetaOf<BenchItem>();
  int64_t have = Must(db.Count(meta), "count");
  if (have >= rows) return;
  if (have > 0) Die("table bench_item is partly filled; use a fresh database");
  constexpr int kBatch = 500;
  std::string one = "(?,?,?,?,?,?,?)";
  // Row i is created at base + i seconds, so created_at rises with the row number and the newest
  // row lands near the current time.
  utils::Time base = utils::Now() - std::chrono::seconds(rows);
  auto start = Clock::now();
  for (int64_t done = 0; done < rows;) {
    int64_t n = std::min<int64_t>(kBatch * 100, rows - done);
    // The first failing Exec ends the callback with its error, which Must turns into an exit.
    Must(db.Transaction([&](db::Session& s) -> errcode::Status {
      for (int64_t off = 0; off < n; off += kBatch) {
        int64_t m = std::min<int64_t>(kBatch, n - off);
        std::string sql = "INSERT INTO `bench_item` (`project_id`,`server_conf_id`,`name`,`level`,`content`,`created_at`,"
                          "`updated_at`) VALUES ";
        db::Args args;
        args.reserve(static_cast<size_t>(m) * 7);
        for (int64_t k = 0; k < m; ++k) {
          int64_t i = done + off + k;
          if (k > 0) sql += ',';
          sql += one;
          utils::Time at = base + std::chrono::seconds(i);
          // project_id cycles through 1..projects, and server_conf_id runs s1..s5, changing every
          // `projects` rows. With 10 projects, row 23 gets project 4 and server s3. With the
          // defaults, project 3 holds 100000 rows, 20000 of them with s2.
          args.emplace_back(i % projects + 1);
          args.emplace_back(fmt::format("s{}", (i / projects) % 5 + 1));
          args.emplace_back(fmt::format("item-{}", i));
          args.emplace_back(i % 100);
          args.emplace_back(fmt::format("content of row {} with some text in it", i));
          args.emplace_back(at);
          args.emplace_back(at);
        }
        if (auto r = s.Exec(sql, args); !r) return errcode::Unexpected(r.error());
      }
      return {};
    }), "load");
    done += n;
  }
  fmt::print("  loaded {} rows in {:.1f} s\n", rows, Ms(Clock::now() - start) / 1000);
}

// One list measurement: the page to read, and whether the server_conf_id filter is added.
struct ListCase {
  const char* label;
  int page_no;
  bool eq;
};

// For each list case, checks that the repository issues the reference's exact statements and
// agrees on count and page size, then times both sides alternately. Single-row creates are timed
// last.
int Run(db::DB& db, Direct& direct, const std::string& backend) {
  int64_t rows = EnvInt("AIO_BENCH_ROWS", 1000000);
  int64_t projects = EnvInt("AIO_BENCH_PROJECTS", 10);
  const auto& meta = db::MetaOf<BenchItem>();
  Must(db.Migrate({&meta}), "migrate");
  Load(db, rows, projects);

  auto repo = resource::NewCommonResourceRepo<BenchItem>(db);
  // Lists read project 3; the creates go to project projects+1, which Load never fills.
  const int64_t pid = 3;
  auto project = std::make_shared<resource::ProjectRef>();
  project->id = pid;

  std::string cols;
  // The column list is quoted in metadata order so that the reference SELECT matches the
  // repository's statement text character for character; the trace check depends on this.
  for (const auto& c : meta.columns) cols += (cols.empty() ? "" : ",") + db::Quote(c.name);

  const ListCase cases[] = {
      {"page 1, project", 1, false},
      {"page 500, project", 500, false},
      {"page 1, project + eq", 1, true},
      {"page 500, project + eq", 500, true},
  };
  const int rounds = 5;
  // 5 rounds times 40 (SQLite) or 20 (MySQL) gives 200 or 100 timed calls per side and case.
  const int per_round = static_cast<int>(EnvInt("AIO_BENCH_LIST_ITERS", backend == "sqlite" ? 40 : 20));
  double page1_ms = 0, page1_cpu_ms = 0;
  for (const auto& c : cases) {
    dto::CommonListReq req;
    req.PageNo = c.page_no;
    req.PageLen = 20;
    // The raw JSON number mirrors the `project_id` = ? filter.
    req.ParsedWhereConditions.emplace().Conditions.push_back({"ProjectId", "eq", reflect::RawJson{std::to_string(pid)}, {}});
    std::string where = "`project_id` = ?";
    std::vector<Param> params{pid};
    // The same filter values are kept three times: `req` for the repository, `params` for Direct,
    // and `args` for the plan query and FillSql.
    db::Args args{db::Value(pid)};
    if (c.eq) {
      req.ParsedWhereConditions->Conditions.push_back({"ServerConfID", "eq", reflect::RawJson{R"("s2")"}, {}});
      where += " AND `server_conf_id` = ?";
      params.emplace_back(std::string("s2"));
      args.emplace_back("s2");
    }
    std::string count_sql = "SELECT COUNT(*) FROM `bench_item` WHERE " + where;
    // The offset is (page - 1) * 20, so page 500 reads OFFSET 9980. Page 1 omits OFFSET entirely.
    std::string page_sql = fmt::format("SELECT {} FROM `bench_item` WHERE {} ORDER BY `created_at` desc LIMIT 20{}", cols,
                                       where, c.page_no > 1 ? fmt::format(" OFFSET {}", (c.page_no - 1) * 20) : "");

    if (backend == "sqlite") {
      for (const auto& sql : {count_sql, page_sql}) {
        // Prints the last column of each EXPLAIN QUERY PLAN row, the plan detail text, for both
        // statements.
        auto plan = Must(db.Query("EXPLAIN QUERY PLAN " + sql, args), "plan");
        for (const auto& row : plan.rows) {
          if (!row.empty() && row.back().IsText()) fmt::print("    plan: {}\n", row.back().AsText());
        }
      }
    }
    // The repository must run exactly the reference's statements.
    auto cap = std::make_shared<Capture>();
    // The logger swap is process-wide: one List call is traced into the capture, then stderr at
    // info level is restored.
    xlog::NewGlobalLogger({cap}, xlog::kTrace, {});
    auto check = Must(repo->List(project, req), "list");
    xlog::NewGlobalLogger({xlog::StderrOutput()}, xlog::kInfo, {});
    for (const auto& sql : {count_sql, page_sql}) {
      // FillSql inlines the argument values, and the result must appear inside some captured log
      // line.
      if (!cap->Saw(db::FillSql(sql, args))) Die("the repository ran other statements than: " + sql);
    }
    int64_t ref_count = direct.Count(count_sql, params);
    size_t ref_rows = direct.Page(page_sql, params);
    // A full page is required, so page 500 needs at least 10000 matching rows.
    if (ref_rows != 20) Die(fmt::format("{}: the page holds {} rows, not 20; the table is too small", c.label, ref_rows));
    // Only the total count and the page size are compared, not the row contents.
    if (check.total_count != ref_count || check.rows.size() != ref_rows) {
      Die(fmt::format("{}: repository and reference disagree", c.label));
    }

    auto run_direct = [&] {
      direct.Count(count_sql, params);
      direct.Page(page_sql, params);
    };
    auto run_repo = [&] { Must(repo->List(project, req), "list"); };
    // Three untimed calls of each side warm caches and prepared paths before timing.
    for (int i = 0; i < 3; ++i) {
      run_direct();
      run_repo();
    }
    // One of each per step, the order alternating, so drift and cache warmth hit both alike.
    std::vector<double> repo_ms, ref_ms;
    double repo_cpu_ms = 0;
    for (int i = 0; i < rounds * per_round; ++i) {
      for (int side = 0; side < 2; ++side) {
        // Even steps run the repository first and odd steps the reference first: step 0 runs repo
        // then direct, step 1 direct then repo.
        bool repo_now = (side == 0) == (i % 2 == 0);
        double cpu0 = ThreadCpuMs();
        auto t0 = Clock::now();
        repo_now ? run_repo() : run_direct();
        double ms = Ms(Clock::now() - t0);
        // Only the repository side's thread CPU is summed; with MySQL, work done in the server is
        // not included.
        if (repo_now) repo_cpu_ms += ThreadCpuMs() - cpu0;
        (repo_now ? repo_ms : ref_ms).push_back(ms);
      }
    }
    double repo_mean = Mean(repo_ms), ref_mean = Mean(ref_ms);
    double repo_med = Median(repo_ms), ref_med = Median(ref_ms);
    // Only the page-1, project-only case feeds the SQLite latency line printed at the end.
    if (c.page_no == 1 && !c.eq) {
      page1_ms = repo_med;
      page1_cpu_ms = repo_cpu_ms / static_cast<double>(repo_ms.size());
    }
    fmt::print("  list {:<24} repository {:8.3f} ms  direct {:8.3f} ms  ratio {:.3f}  (medians {:.3f} / {:.3f} ms, "
               "ratio {:.3f}; goal <= 1.3)\n",
               c.label, repo_mean, ref_mean, repo_mean / ref_mean, repo_med, ref_med, repo_med / ref_med);
  }

  // Single-row creates into a project of their own.
  const int per_round_create = static_cast<int>(EnvInt("AIO_BENCH_CREATE_ITERS", backend == "sqlite" ? 1000 : 200));
  // The last two placeholders are created_at and updated_at, filled with the current time by
  // Direct::Insert.
  std::string insert_sql =
      "INSERT INTO `bench_item` (`project_id`,`server_conf_id`,`name`,`level`,`content`,`created_at`,`updated_at`) "
      "VALUES (?,?,?,?,?,?,?)";
  // Shared by both create sides, so every name is unique: direct-0, repo-1 and so on, following
  // the alternating order.
  int64_t seq = 0;
  auto create_direct = [&] {
    direct.Insert(insert_sql,
                  {int64_t{projects + 1}, std::string("s1"), fmt::format("direct-{}", seq++), int64_t{5},
                   std::string("a created row with some text in it")},
                  utils::Now());
  };
  auto create_repo = [&] {
    // The DTO holds the same five values the reference inserts, keyed by field name.
    resource::CommonDtoValues dto = {{"ProjectId", projects + 1}, {"ServerConfID", "s1"},
                                     {"Name", fmt::format("repo-{}", seq++)}, {"Level", 5},
                                     {"Content", "a created row with some text in it"}};
    Must(repo->Create(project, "bench_item", dto), "create");
  };
  // Wall time is summed per side rather than stored per call.
  Clock::duration repo_t{}, ref_t{};
  for (int i = 0; i < rounds * per_round_create; ++i) {
    for (int side = 0; side < 2; ++side) {
      bool repo_now = (side == 0) == (i % 2 == 0);
      auto t0 = Clock::now();
      repo_now ? create_repo() : create_direct();
      (repo_now ? repo_t : ref_t) += Clock::now() - t0;
    }
  }
  double n = rounds * per_round_create;
  // The rate is creates per second: 5000 creates taking 2000 ms give 2500 /s.
  double repo_rate = n / (Ms(repo_t) / 1000), ref_rate = n / (Ms(ref_t) / 1000);
  fmt::print("  create single row             repository {:8.0f} /s    direct {:8.0f} /s    ratio {:.3f}  (goal >= 0.8)\n",
             repo_rate, ref_rate, repo_rate / ref_rate);
  if (backend == "sqlite") {
    fmt::print("  page-1 list latency on SQLite: median {:.3f} ms, {:.3f} ms of CPU (goal < 5 ms)\n", page1_ms,
               page1_cpu_ms);
  }
  // A zero checksum means the reference side recorded no rows or insert ids.
  if (direct.checksum == 0) Die("reference read nothing");
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  xlog::NewGlobalLogger({xlog::StderrOutput()}, xlog::kInfo, {});
  std::string backend = argc > 1 ? argv[1] : "";
  db::OpenOptions opts;
  std::unique_ptr<Direct> direct;
  // Each backend needs exactly one argument after its name.
  if (backend == "sqlite" && argc == 3) {
    opts.dialect = db::Dialect::kSqlite;
    opts.sqlite_file = argv[2];
  } else if (backend == "mysql" && argc == 3) {
    opts.dialect = db::Dialect::kMysql;
    const char* addr = std::getenv("AIO_TEST_MYSQL_ADDR");
    const char* user = std::getenv("AIO_TEST_MYSQL_USER");
    const char* pass = std::getenv("AIO_TEST_MYSQL_PASS");
    if (!addr || !user || !pass) Die("AIO_TEST_MYSQL_ADDR/_USER/_PASS are not set");
    opts.addr = addr;
    opts.user = user;
    opts.pass = pass;
    // This copy is taken before a database name is set, so it opens the server itself in order to
    // create the database.
    db::OpenOptions server = opts;
    auto admin = Must(db::DB::Open(server), "open server");
    Must(admin->Exec(fmt::format("CREATE DATABASE IF NOT EXISTS {} DEFAULT CHARSET utf8mb4 COLLATE utf8mb4_unicode_ci",
                                 db::Quote(argv[2]))),
         "create database");
    opts.database = argv[2];
  } else {
    fmt::print(stderr, "usage: storage_bench sqlite <file> | mysql <database>\n");
    return 2;
  }
  auto db = Must(db::DB::Open(opts), "open");
  // Tables first, so that the reference connection finds them.
  Must(db->Migrate({&db::MetaOf<BenchItem>()}), "migrate");
  if (backend == "sqlite") {
    // The reference opens the same SQLite file, or the same MySQL database with the same
    // credentials.
    direct = std::make_unique<SqliteDirect>(opts.sqlite_file);
  } else {
    direct = std::make_unique<MysqlDirect>(opts.addr, opts.user, opts.pass, opts.database);
  }
  fmt::print("storage [{}]\n", backend);
  return Run(*db, *direct, backend);
}
