/*
 * Turns env-tagged record fields into command-line flags that write straight into the record
 * through stored pointers, so each record must outlive parsing. AddRecord seeds each field from
 * the environment or the default tag and keeps the resulting text for the usage; Parse then
 * applies the arguments in order through Set, overwriting those seeds; ParseWithStructPointers
 * wires both to the process arguments and prints or exits on help and errors.
 */
#include "lib/flags/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace flags {
namespace {

bool ParseInt64(const std::string& s, int64_t& out, bool& range) {
  range = false;
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8, unlike the base-10 reading in
  // AddRecord.
  long long v = std::strtoll(s.c_str(), &end, 0);
  // Trailing text is a parse error: "12ab" stops at 'a'.
  if (end != s.c_str() + s.size()) return false;
  if (errno == ERANGE) {
    range = true;
    return false;
  }
  out = v;
  return true;
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped: he said "hi" becomes "he said \"hi\"".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

errcode::Status FlagSet::AddRecord(void* record, const reflect::TypeInfo* type) {
  if (record == nullptr || type == nullptr || type->kind != reflect::Kind::kRecord) {
    return errcode::Unexpected(errcode::Errorf("invalid flags parse struct({}), must be pointer or struct",
                                               type == nullptr ? "<nil>" : type->name));
  }
  for (const auto& field : type->record()->fields) {
    if (!field.tags.Has("env")) continue;
    std::string env(field.tags.Get("env"));
    auto kind = field.type->kind;
    if (kind != reflect::Kind::kString && kind != reflect::Kind::kInt && kind != reflect::Kind::kInt64 &&
        kind != reflect::Kind::kBool) {
      return errcode::Unexpected(errcode::Errorf("parse flag kind invalid,must be string/int/int64/bool, not {}",
                                                 reflect::KindName(kind)));
    }
    const char* from_env = std::getenv(env.c_str());
    std::string initial = from_env != nullptr ? std::string(from_env) : std::string(field.tags.Get("default"));
    void* target = field.Ptr(record);
    switch (kind) {
      case reflect::Kind::kString: *static_cast<std::string*>(target) = initial; break;
      // Only the exact text "true" gives true; "1" or "TRUE" from the environment give false,
      // though Set accepts them on the command line.
      case reflect::Kind::kBool: *static_cast<bool*>(target) = initial == "true"; break;
      case reflect::Kind::kInt:
      case reflect::Kind::kInt64: {
        // Base 10; a text that does not parse gives 0.
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(initial.c_str(), &end, 10);
        // Example: initial "0x10" stops at 'x' and becomes 0, as do "" and values beyond int64.
        if (initial.empty() || end != initial.c_str() + initial.size() || errno == ERANGE) v = 0;
        if (kind == reflect::Kind::kInt) {
          // An int field gets 0 rather than a truncated value, e.g. for "3000000000".
          if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) v = 0;
          *static_cast<int*>(target) = static_cast<int>(v);
        } else {
          *static_cast<int64_t*>(target) = v;
        }
        break;
      }
      default: break;
    }
    // The shown default is the converted value, so a default "abc" for an int field is listed as 0
    // and then hidden by Usage.
    std::string shown;
    switch (kind) {
      case reflect::Kind::kString: shown = *static_cast<std::string*>(target); break;
      case reflect::Kind::kBool: shown = *static_cast<bool*>(target) ? "true" : "false"; break;
      case reflect::Kind::kInt: shown = std::to_string(*static_cast<int*>(target)); break;
      default: shown = std::to_string(*static_cast<int64_t*>(target)); break;
    }
    // target points into the caller's record; a later field with the same env name adds a second
    // entry that Find never reaches.
    flags_.push_back({env, std::string(field.tags.Get("desc")), shown, target, kind});
  }
  return {};
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

errcode::Status FlagSet::Set(const Flag& f, const std::string& text) {
  switch (f.kind) {
    case reflect::Kind::kString: *static_cast<std::string*>(f.target) = text; return {};
    case reflect::Kind::kBool: {
      auto b = ParseBool(text);
      if (!b) {
        return errcode::Unexpected(
            errcode::Errorf("invalid boolean value {} for -{}: parse error", Quote(text), f.name));
      }
      *static_cast<bool*>(f.target) = *b;
      return {};
    }
    default: {
      int64_t v = 0;
      bool range = false;
      bool ok = ParseInt64(text, v, range);
      // A value that fits int64 but not int is reported as out of range, e.g. "-port 3000000000"
      // for an int field.
      if (ok && f.kind == reflect::Kind::kInt &&
          (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())) {
        ok = false;
        range = true;
      }
      if (!ok) {
        return errcode::Unexpected(errcode::Errorf("invalid value {} for flag -{}: {}", Quote(text), f.name,
                                                   range ? "value out of range" : "parse error"));
      }
      if (f.kind == reflect::Kind::kInt) {
        *static_cast<int*>(f.target) = static_cast<int>(v);
      } else {
        *static_cast<int64_t*>(f.target) = v;
      }
      return {};
    }
  }
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    result.outcome = Outcome::kError;
    result.message = std::move(msg);
    return result;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and any text not starting with '-' end the flags and begin rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // Rejects "---x", "-=v" and "--=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    std::string name = body, value;
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      // -h and -help ask for help only when no flag of that name is registered.
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == reflect::Kind::kBool) {
      // A boolean never takes the next argument: in "-v false", "false" ends the flags and lands
      // in rest.
      if (!has_value) value = "true";  // a lone boolean flag means true
    } else if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even when it looks like a flag: "-name -x" sets name to "-x".
      value = args[++i];
    }
    // The first bad value stops parsing; flags set before it stay written into their records.
    if (auto st = Set(*f, value); !st) return fail(st.error().Text());
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == reflect::Kind::kString) out += " string";
    if (f->kind == reflect::Kind::kInt) out += " int";
    // int64 fields are listed as "int"; booleans get no type word.
    if (f->kind == reflect::Kind::kInt64) out += " int";
    out += "\n    \t" + f->help;
    // Defaults of "", "0" or "false" are omitted even for strings; TracePort's "7788" shows as
    // (default "7788").
    bool zero = f->shown_default.empty() || f->shown_default == "0" || f->shown_default == "false";
    if (!zero) {
      out += f->kind == reflect::Kind::kString ? " (default " + Quote(f->shown_default) + ")"
                                               : " (default " + f->shown_default + ")";
    }
    out += "\n";
  }
  return out;
}

errcode::Status ParseWithStructPointers(const std::vector<RecordRef>& records, int argc, char** argv) {
  // argv[0] names the program in the usage; with no arguments the name "all_in_one" is used.
  FlagSet set(argc > 0 ? argv[0] : "all_in_one");
  for (const auto& r : records) {
    // A failing record stops registration; fields of earlier records are already seeded.
    if (auto st = set.AddRecord(r.ptr, r.type); !st) return st;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = set.Parse(args);
  switch (result.outcome) {
    case FlagSet::Outcome::kOk: return {};
    case FlagSet::Outcome::kHelp:
      // Help and errors go to stderr; the arguments left in rest are not returned to the caller.
      std::fputs(set.Usage().c_str(), stderr);
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::fputs((result.message + "\n").c_str(), stderr);
      std::fputs(set.Usage().c_str(), stderr);
      std::exit(2);
  }
  return {};
}

}  // namespace flags
