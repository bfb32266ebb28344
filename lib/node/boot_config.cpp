/*
 * Reads the boot configuration file into a caller-owned object: YAML text is converted to JSON and
 * decoded into the object's described record, or a supplied parser is used instead.
 * StartBootConfig loads once synchronously, then a detached thread reloads the same path every
 * period, applying the log level and calling OnReload after each successful load.
 */
#include "lib/node/boot_config.h"

#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/node/boot_flags.h"
#include "lib/reflect/json.h"
#include "lib/xlog/xlog.h"

namespace node {

CommonBootFlags& GlobalBootFlags() {
  // A function-local static, created on first call and shared by the whole process.
  static CommonBootFlags flags;
  return flags;
}

LogBootConfig LogBootConfig::Check() const {
  LogBootConfig c = *this;
  if (c.LogDir.empty()) c.LogDir = "./logs";
  // Example: a config with only log_level set gets ./logs, size 5 and 10 rotated files.
  if (c.LogFileSize == 0) c.LogFileSize = 5;
  if (c.LogFileRotateCount == 0) c.LogFileRotateCount = 10;
  if (c.LogLevel.empty()) c.LogLevel = "debug";
  return c;
}

LogBootConfig DefaultLogBootConfig() {
  LogBootConfig c;
  c.LogLevel = "trace";
  return c;
}

namespace {

// YAML scalars keep their text; the JSON decoder then sees numbers and booleans as such.
reflect::Json YamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      reflect::Json obj = reflect::Json::object();
      for (const auto& kv : n) obj[kv.first.as<std::string>()] = YamlToJson(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      reflect::Json arr = reflect::Json::array();
      for (const auto& e : n) arr.push_back(YamlToJson(e));
      return arr;
    }
    case YAML::NodeType::Scalar: {
      std::string s = n.Scalar();
      // Quoted scalars stay text, so port: "8080" decodes as a string and port: 8080 as a number.
      if (n.Tag() == "!") return s;  // quoted
      // Only lowercase true and false become booleans; yes or True stay text.
      if (s == "true" || s == "false") return s == "true";
      if (auto parsed = reflect::Parse(s); parsed && parsed->is_number()) return *parsed;
      return s;
    }
    default: return nullptr;
  }
}

}  // namespace

errcode::Status ParseYamlInto(std::string_view bytes, IBootConfigContent& content) {
  try {
    YAML::Node doc = YAML::Load(std::string(bytes));
    // An empty or null document succeeds and leaves the object unchanged.
    if (!doc.IsDefined() || doc.IsNull()) return {};
    return reflect::FromJson(YamlToJson(doc), content.Record(), content.RecordType());
  } catch (const YAML::Exception& e) {
    return errcode::Unexpected(errcode::Errorf("yaml: {}", e.what()));
  }
}

errcode::Status LoadBootConfig(const std::string& path, IBootConfigContent& content, const BootConfigParser& parser,
                               bool first) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return errcode::Unexpected(
        errcode::Errorf("load boot config file {} error:open {}: {}", path, path, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Taken before parsing so OnReload can compare old and new values.
  std::string previous = reflect::Dump(reflect::ToJson(content.Record(), content.RecordType()));
  auto st = parser ? parser(text, content) : ParseYamlInto(text, content);
  if (!st) {
    return errcode::Unexpected(errcode::Errorf("load boot config file {} content {} ok, but parse content error:{}",
                                               path, text, st.error().Text()));
  }
  // The first load leaves the log level alone; each reload applies the file's level, and a failed
  // parse skips both this and OnReload.
  if (!first) xlog::SetLogLevel(xlog::ParseLogLevelString(content.GetLogConfig().LogLevel));
  content.OnReload(first, previous);
  return {};
}

errcode::Status StartBootConfig(const std::string& path, std::shared_ptr<IBootConfigContent> content,
                                BootConfigParser parser, std::chrono::milliseconds period) {
  if (auto st = LoadBootConfig(path, *content, parser, true); !st) {
    return errcode::Unexpected(errcode::Errorf("parse With Config File Content is error:{}", st.error().Text()));
  }
  // The thread holds its own shared_ptr to the object and never ends; a failing reload is logged
  // and retried after the next period.
  std::thread([path, content, parser, period] {
    while (true) {
      std::this_thread::sleep_for(period);
      if (auto st = LoadBootConfig(path, *content, parser, false); !st) {
        xlog::Errorf("parse With Config File Content is error:{}", st.error().Text());
      }
    }
  }).detach();
  return {};
}

}  // namespace node
