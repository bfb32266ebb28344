/*
 * Implements the db Conn interface for MySQL through the C client library. OpenMysql opens a TCP
 * connection with utf8mb4 and a connect timeout, and hands the handle to a MysqlConn. Each Exec or
 * Query prepares a new server-side statement in Run, binds the arguments through ParamBinds and
 * executes it; the statement closes when its unique_ptr is dropped. Query binds each result column
 * to a buffer picked by KindOf and turns each fetched row into Values, with times converted
 * through ToDbParts and FromDbParts. Failures carry MySQL's number, SQL state and message, and a
 * lost-connection number latches the connection as broken.
 */
#include <mysql.h>
#include <errmsg.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/db/driver.h"
#include "internal/db/timefmt.h"
#include "lib/xlog/xlog.h"

namespace db {

namespace {

// Seconds, passed as MYSQL_OPT_CONNECT_TIMEOUT in OpenMysql.
constexpr unsigned kConnectTimeoutSec = 10;

// Not thread-safe when left to the first mysql_init, so done once here.
bool LibraryInit() {
  // A function-local static is initialized once even under concurrent first calls; a failed init
  // is cached and never retried.
  static const bool ok = mysql_library_init(0, nullptr, nullptr) == 0;
  return ok;
}

// For example, number 2006 with a null state and null message gives "Error 2006 (HY000): ".
std::string ErrorText(unsigned no, const char* state, const char* msg) {
  return fmt::format("Error {} ({}): {}", no, state ? state : "HY000", msg ? msg : "");
}

// Client error numbers after which the connection is not reused; Fail and FailConn set broken_ on
// them.
bool LostConnection(unsigned no) {
  return no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST || no == CR_CONNECTION_ERROR ||
         no == CR_CONN_HOST_ERROR || no == CR_COMMANDS_OUT_OF_SYNC;
}

// A failed close is only logged, since deleters cannot report errors.
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const {
    if (s && mysql_stmt_close(s) != 0) xlog::Errorf("close mysql statement failed");
  }
};
struct ResCloser {
  void operator()(MYSQL_RES* r) const {
    if (r) mysql_free_result(r);
  }
};

// Zeroing first clears the fields not set below, such as the sign. Microseconds are cut to
// milliseconds, so 123456 is sent as 123000.
void SetTime(MYSQL_TIME& mt, utils::Time t) {
  DateTimeParts p = ToDbParts(t);
  std::memset(&mt, 0, sizeof mt);
  mt.year = static_cast<unsigned>(p.year);
  mt.month = static_cast<unsigned>(p.month);
  mt.day = static_cast<unsigned>(p.day);
  mt.hour = static_cast<unsigned>(p.hour);
  mt.minute = static_cast<unsigned>(p.minute);
  mt.second = static_cast<unsigned>(p.second);
  // datetime(3) keeps milliseconds; cutting here keeps stored and compared values equal.
  mt.second_part = static_cast<unsigned long>(p.micros / 1000 * 1000);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
}

// Bound parameters and the storage they point into (kept alive until execution ends).
struct ParamBinds {
  // Each binds[i].buffer points into slot i of one of these vectors, so they are sized once in the
  // constructor and never resized.
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<signed char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  // Slot i follows the kind of args[i]; the slots of the other kinds stay unused.
  explicit ParamBinds(const Args& args)
      : binds(args.size()), ints(args.size()), doubles(args.size()), bools(args.size()), times(args.size()),
        lengths(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      if (v.IsNull()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (v.IsInt()) {
        ints[i] = v.AsInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (v.IsDouble()) {
        doubles[i] = v.AsDouble();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else if (v.IsBool()) {
        bools[i] = v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
      } else if (v.IsText()) {
        b.buffer_type = MYSQL_TYPE_STRING;
        // The text is not copied: the buffer points into args, so args must outlive
        // mysql_stmt_execute.
        b.buffer = const_cast<char*>(v.AsText().data());
        b.buffer_length = v.AsText().size();
        lengths[i] = v.AsText().size();
        b.length = &lengths[i];
      } else {
        // Any Value that is not null, int, double, bool or text is read as a time.
        SetTime(times[i], v.AsTime());
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
      }
    }
  }
};

// How a result column is fetched: the buffer type and the Value it becomes.
enum class ColKind { kInt, kUint, kDouble, kTime, kText };

// Every integer type, YEAR included, is fetched as 64-bit. DATE and TIMESTAMP are fetched as
// datetime, and every other type (decimal, varchar, blob, json) is fetched as text.
ColKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? ColKind::kUint : ColKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColKind::kDouble;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
      return ColKind::kTime;
    default:
      return ColKind::kText;
  }
}

// Owns m_ and closes it on destruction. broken_ is never cleared once set.
class MysqlConn : public Conn {
 public:
  explicit MysqlConn(MYSQL* m) : m_(m) {}
  ~MysqlConn() override { mysql_close(m_); }

  bool Broken() const override { return broken_; }

  // The affected count is matched rows, because OpenMysql connects with CLIENT_FOUND_ROWS.
  errcode::Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    auto st = Run(sql, args);
    if (!st) return errcode::Unexpected(st.error());
    MYSQL_STMT* s = st->get();
    // Rows a statement returns must be read before the connection takes its next command.
    if (mysql_stmt_field_count(s) > 0) {
      // A statement that returned rows: drain them.
      if (mysql_stmt_store_result(s) != 0) return Fail(s);
      if (mysql_stmt_free_result(s) != 0) return Fail(s);
    }
    return ExecResult{static_cast<int64_t>(mysql_stmt_affected_rows(s)),
                      static_cast<int64_t>(mysql_stmt_insert_id(s))};
  }

  errcode::Result<QueryResult> Query(std::string_view sql, const Args& args) override {
    auto st = Run(sql, args);
    if (!st) return errcode::Unexpected(st.error());
    MYSQL_STMT* s = st->get();
    QueryResult out;
    std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(s));
    // Null metadata with no error means the statement yields no result set, so the result has no
    // columns and no rows.
    if (!meta) {
      if (mysql_stmt_errno(s) != 0) return Fail(s);
      return out;  // no result set
    }
    // Makes mysql_stmt_store_result fill fields[i].max_length, which sizes the text buffers below.
    // It must be set before storing.
    my_bool update_max = 1;
    if (mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max) != 0) return Fail(s);
    if (mysql_stmt_store_result(s) != 0) return Fail(s);
    unsigned n = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<MYSQL_BIND> binds(n);
    std::vector<ColKind> kinds(n);
    std::vector<long long> ints(n);
    std::vector<double> doubles(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<std::string> texts(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errors(n);
    for (unsigned i = 0; i < n; ++i) {
      out.columns.emplace_back(fields[i].name ? fields[i].name : "");
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      kinds[i] = KindOf(fields[i]);
      b.is_null = &nulls[i];
      b.error = &errors[i];
      b.length = &lengths[i];
      switch (kinds[i]) {
        case ColKind::kInt:
        case ColKind::kUint:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = kinds[i] == ColKind::kUint;
          break;
        case ColKind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case ColKind::kTime:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        case ColKind::kText:
          // The buffer always holds at least 2 bytes: max_length 0 gives 2 and max_length 10 gives
          // 11.
          texts[i].resize(std::max<unsigned long>(fields[i].max_length, 1) + 1);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts[i].data();
          b.buffer_length = texts[i].size();
          break;
      }
    }
    // With zero columns there is nothing to bind.
    if (n > 0 && mysql_stmt_bind_result(s, binds.data()) != 0) return Fail(s);
    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. MYSQL_DATA_TRUNCATED still yields a row, and each text column repairs
      // itself by comparing lengths[i] with its buffer.
      if (rc == 1) return Fail(s);
      std::vector<Value> row;
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        // A NULL column becomes a default-constructed Value.
        if (nulls[i]) {
          row.emplace_back();
          continue;
        }
        switch (kinds[i]) {
          case ColKind::kInt: row.emplace_back(static_cast<int64_t>(ints[i])); break;
          // The 64 bits are kept as they are, so unsigned values above INT64_MAX turn negative:
          // 18446744073709551615 becomes -1.
          case ColKind::kUint: row.emplace_back(static_cast<int64_t>(static_cast<unsigned long long>(ints[i]))); break;
          case ColKind::kDouble: row.emplace_back(doubles[i]); break;
          case ColKind::kTime: {
            const MYSQL_TIME& t = times[i];
            DateTimeParts p{static_cast<int>(t.year),   static_cast<int>(t.month),  static_cast<int>(t.day),
                            static_cast<int>(t.hour),   static_cast<int>(t.minute), static_cast<int>(t.second),
                            static_cast<long>(t.second_part)};
            row.emplace_back(FromDbParts(p));
            break;
          }
          case ColKind::kText: {
            unsigned long len = lengths[i];
            // lengths[i] holds the column's full length even when the buffer was too small, so it
            // sizes the second fetch from offset 0.
            if (len > binds[i].buffer_length) {
              // Longer than the buffer sized from max_length: fetch the column again whole.
              std::string whole(len, '\0');
              MYSQL_BIND b2;
              std::memset(&b2, 0, sizeof b2);
              unsigned long len2 = 0;
              b2.buffer_type = MYSQL_TYPE_STRING;
              b2.buffer = whole.data();
              b2.buffer_length = len;
              b2.length = &len2;
              if (mysql_stmt_fetch_column(s, &b2, i, 0) != 0) return Fail(s);
              row.emplace_back(std::move(whole));
            } else {
              row.emplace_back(std::string(texts[i].data(), len));
            }
            break;
          }
        }
      }
      out.rows.push_back(std::move(row));
    }
    // Releases the stored rows before the statement is closed.
    if (mysql_stmt_free_result(s) != 0) return Fail(s);
    return out;
  }

 private:
  // Builds the error from the statement's error state and marks the connection broken on a
  // lost-connection number.
  std::unexpected<errcode::Error> Fail(MYSQL_STMT* s) {
    unsigned no = mysql_stmt_errno(s);
    if (LostConnection(no)) broken_ = true;
    return errcode::Unexpected(errcode::Errorf("{}", ErrorText(no, mysql_stmt_sqlstate(s), mysql_stmt_error(s))));
  }
  std::unexpected<errcode::Error> FailConn() {
    unsigned no = mysql_errno(m_);
    // An errno of 0 here also marks the connection broken.
    if (LostConnection(no) || no == 0) broken_ = true;
    return errcode::Unexpected(errcode::Errorf("{}", ErrorText(no, mysql_sqlstate(m_), mysql_error(m_))));
  }

  // Nothing is cached: each call prepares again. The returned statement has been executed, and the
  // caller reads its results before dropping it.
  errcode::Result<std::unique_ptr<MYSQL_STMT, StmtCloser>> Run(std::string_view sql, const Args& args) {
    std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(m_));
    if (!st) return FailConn();
    MYSQL_STMT* s = st.get();
    if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return Fail(s);
    unsigned long want = mysql_stmt_param_count(s);
    // A wrong argument count fails without marking the connection broken.
    if (want != args.size()) {
      return errcode::Unexpected(errcode::Errorf("sql: expected {} arguments, got {}", want, args.size()));
    }
    // pb stays alive until Run returns, which is after execute has read the bound buffers.
    ParamBinds pb(args);
    if (!args.empty() && mysql_stmt_bind_param(s, pb.binds.data()) != 0) return Fail(s);
    if (mysql_stmt_execute(s) != 0) return Fail(s);
    return st;
  }

  MYSQL* m_;
  bool broken_ = false;
};

}  // namespace

errcode::Result<std::unique_ptr<Conn>> OpenMysql(const OpenOptions& opts) {
  if (!LibraryInit()) return errcode::Unexpected(errcode::Errorf("mysql_library_init failed"));
  MYSQL* m = mysql_init(nullptr);
  if (!m) return errcode::Unexpected(errcode::Errorf("mysql_init: out of memory"));
  // The message is read before mysql_close, because it is stored in m.
  auto fail = [m]() {
    std::string text = ErrorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return errcode::Unexpected(errcode::Errorf("{}", text));
  };
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned timeout = kConnectTimeoutSec;
  // The TCP protocol is forced, so a host named localhost also connects over TCP.
  if (mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
      mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
      mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0) {
    return fail();
  }
  std::string host = opts.addr;
  unsigned port = 3306;
  // Splits at the last ':' unless the address contains ']', so "[::1]:3306" is kept whole with the
  // default port. "db:3307" gives db and 3307. "db:", "db:0", "db:x" and "db:70000" are rejected.
  if (auto p = host.rfind(':'); p != std::string::npos && host.find(']') == std::string::npos) {
    std::string ps = host.substr(p + 1);
    host = host.substr(0, p);
    char* end = nullptr;
    unsigned long v = std::strtoul(ps.c_str(), &end, 10);
    if (ps.empty() || *end != '\0' || v == 0 || v > 65535) {
      mysql_close(m);
      return errcode::Unexpected(errcode::Errorf("invalid port in address {}", opts.addr));
    }
    port = static_cast<unsigned>(v);
  }
  // ":3307" leaves an empty host, which becomes 127.0.0.1.
  if (host.empty()) host = "127.0.0.1";
  // FOUND_ROWS: an update reports the rows it matched, also when no value changed.
  if (!mysql_real_connect(m, host.c_str(), opts.user.c_str(), opts.pass.c_str(),
                          opts.database.empty() ? nullptr : opts.database.c_str(), port, nullptr,
                          CLIENT_FOUND_ROWS)) {
    return fail();
  }
  // MysqlConn takes ownership of m from here on.
  return std::unique_ptr<Conn>(std::make_unique<MysqlConn>(m));
}

}  // namespace db
