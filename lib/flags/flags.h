#pragma once
// Boot flags: every field of a boot-flag record that carries an `env` tag is a
// command-line flag and an environment variable of the same name.
//
//   struct MyFlags { std::string ApiPort; };
//   REFLECT_RECORD(MyFlags, RF(ApiPort, R"(env:"api_port" default:"8080" desc:"api端口")"));

#include <string>
#include <vector>

#include "internal/errcode/errcode.h"
#include "lib/reflect/reflect.h"

namespace flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers the env-tagged fields of the record at `record` (flagParseStruct2Flags):
  // each field gets its initial value from the environment (even when set to ""), else
  // from its default, and becomes a flag.
  errcode::Status AddRecord(void* record, const reflect::TypeInfo* type);
  template <class T>
  errcode::Status Add(T& record) {
    return AddRecord(&record, reflect::TypeOf<T>());
  }

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;              // the error, for kError
    std::vector<std::string> rest;    // arguments after the flags
  };
  // Parses the arguments after the program name. Does not print or exit.
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and the flag list, sorted by name, with help texts and defaults.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string shown_default;  // the field's value at registration
    void* target;
    reflect::Kind kind;
  };
  errcode::Status Set(const Flag& f, const std::string& text);
  const Flag* Find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

// Registers the records in order and parses the process arguments: -h/-help prints the
// usage and exits 0, a bad command line prints the error and the usage and exits 2.
// A record that is not a record, or a field of another kind, is returned as an error.
struct RecordRef {
  void* ptr;
  const reflect::TypeInfo* type;
};
template <class T>
RecordRef Ref(T& record) {
  return {&record, reflect::TypeOf<T>()};
}
errcode::Status ParseWithStructPointers(const std::vector<RecordRef>& records, int argc, char** argv);

}  // namespace flags
