#pragma once
// The optional boot configuration file: loaded into an object supplied by the
// composition, then reloaded every 3 seconds.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errcode/errcode.h"
#include "lib/reflect/reflect.h"

namespace node {

struct LogBootConfig {
  bool EnableStdout = false;
  bool EnableFile = false;
  std::string LogDir;
  int LogFileSize = 0;  // GiB
  int LogFileRotateCount = 0;
  std::string LogLevel;

  // Fills the defaults of zero or empty members.
  LogBootConfig Check() const;
};
REFLECT_RECORD(LogBootConfig,
    RF(EnableStdout, R"(json:"enable_stdout")"),
    RF(EnableFile, R"(json:"enable_file")"),
    RF(LogDir, R"(json:"log_dir")"),
    RF(LogFileSize, R"(json:"log_file_size")"),
    RF(LogFileRotateCount, R"(json:"log_file_rotate_count")"),
    RF(LogLevel, R"(json:"log_level")"))

// What is used when no configuration object exists: no file, no stdout flag, level trace.
LogBootConfig DefaultLogBootConfig();

// The configuration object of a composition.
class IBootConfigContent {
 public:
  virtual ~IBootConfigContent() = default;
  virtual LogBootConfig GetLogConfig() const = 0;
  // Called after every successful load; `first` is true at start-up; `previous_json` is the
  // object's JSON text before this load.
  virtual void OnReload(bool first, const std::string& previous_json) = 0;
  // The object as a described record (decoding and its JSON text go through it).
  virtual void* Record() = 0;
  virtual const reflect::TypeInfo* RecordType() const = 0;
};

// From the file's bytes into the object. Unset: YAML, keys present overwrite fields.
using BootConfigParser = std::function<errcode::Status(std::string_view bytes, IBootConfigContent& content)>;
errcode::Status ParseYamlInto(std::string_view bytes, IBootConfigContent& content);

// Loads the file once (parseWithConfigFileContent).
errcode::Status LoadBootConfig(const std::string& path, IBootConfigContent& content, const BootConfigParser& parser,
                               bool first);

// First load (failure: "parse With Config File Content is error:%v"), then a task that
// reloads every `period` and sets the log level from the object after each reload.
errcode::Status StartBootConfig(const std::string& path, std::shared_ptr<IBootConfigContent> content,
                                BootConfigParser parser,
                                std::chrono::milliseconds period = std::chrono::seconds(3));

}  // namespace node
