/*
 * Formats and writes the statement log. FillSql turns a statement and its bound arguments into
 * readable SQL, masking values whose column looks secret. DbLogger sends messages and
 * per-statement traces to the process log with the ORM tag prefix. Trace picks the level first
 * (error, slow warning or trace) and calls the SQL builder only when that level is enabled.
 */
#include "internal/db/logger.h"

#include <cctype>

#include <fmt/format.h>

#include "lib/xlog/xlog.h"

namespace db {

namespace {

bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// The column a "?" at `pos` is compared with or assigned to ("`user_pass` = ?"), lower case.
std::string ColumnBefore(std::string_view sql, size_t pos) {
  // Walks left from the '?': spaces, a comparison operator, spaces, an optional LIKE keyword with
  // its spaces, then a backquoted name or a run of identifier characters. Example: in "`user_pass`
  // = ?" it yields "user_pass".
  size_t i = pos;
  auto skip_space = [&] {
    while (i > 0 && std::isspace(static_cast<unsigned char>(sql[i - 1]))) --i;
  };
  skip_space();
  while (i > 0 && std::string_view("=<>!").find(sql[i - 1]) != std::string_view::npos) --i;
  skip_space();
  for (std::string_view word : {"like", "LIKE"}) {
    if (i >= word.size() && sql.substr(i - word.size(), word.size()) == word) {
      i -= word.size();
      skip_space();
      break;
    }
  }
  size_t end = i;
  if (i > 0 && sql[i - 1] == '`') {
    --i;
    end = i;
    while (i > 0 && sql[i - 1] != '`') --i;
  } else {
    while (i > 0 && IdentChar(sql[i - 1])) --i;
  }
  std::string out(sql.substr(i, end - i));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string FillSql(std::string_view sql, const Args& args) {
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  size_t next = 0;
  // The quote character currently open, or 0; a '?' inside a quoted literal or name is not a
  // placeholder.
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    // Placeholders beyond the argument count stay a literal '?'.
    if (c == '?' && next < args.size()) {
      const Value& v = args[next++];
      std::string col = ColumnBefore(sql, i);
      if (v.secret() || col.find("pass") != std::string::npos || col == "token") {
        out += "'***'";
      } else {
        out += SqlLiteral(v);
      }
      continue;
    }
    out += c;
  }
  return out;
}

const DbLogger& DbLogger::LogMode(int) const { return *this; }

void DbLogger::Info(std::string_view msg) const { xlog::Infof("{}{}", kOrmTag, msg); }
void DbLogger::Warn(std::string_view msg) const { xlog::Warnf("{}{}", kOrmTag, msg); }
void DbLogger::Error(std::string_view msg) const { xlog::Errorf("{}{}", kOrmTag, msg); }

void DbLogger::Trace(std::chrono::steady_clock::time_point begin,
                     const std::function<std::pair<std::string, int64_t>()>& sql, std::string_view error) const {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  // Example: a 2500 ms statement without error is logged as a warning, a 50 ms one as a trace
  // line.
  xlog::Level level = !error.empty() ? xlog::kError : (ms > kSlowThresholdMs ? xlog::kWarn : xlog::kTrace);
  if (!xlog::Enabled(level)) return;
  auto [text, affected] = sql();
  // Status queries are never logged, even when slow or failing.
  if (text.find("SHOW STATUS") != std::string::npos) return;
  if (!error.empty()) {
    xlog::Errorf("{}sql:{} affected:{} error:{}", kOrmTag, text, affected, error);
  } else if (ms > kSlowThresholdMs) {
    xlog::Warnf("{}[SLOW] sql:{} affected:{} use {}ms", kOrmTag, text, affected, ms);
  } else {
    xlog::Tracef("{}sql:{} affected:{}", kOrmTag, text, affected);
  }
}

const DbLogger& Logger() {
  static DbLogger l;
  return l;
}

}  // namespace db
