#pragma once
// The node-level boot flags: one process-wide record, parsed once at start.

#include <string>

#include "lib/reflect/reflect.h"

namespace node {

struct CommonBootFlags {
  std::string NodeID;
  std::string ServiceName;
  std::string TracePort;
  std::string BootConfig;
};
REFLECT_RECORD(CommonBootFlags,
    RF(NodeID, R"(env:"node_id" desc:"【必填】节点id（进程id），分布式环境下唯一标识，没指定就是随机、k8s环境下用pod名字作为id")"),
    RF(ServiceName, R"(env:"service_name" desc:"【可选】节点服务名，标识节点服务种类，例如game、login，用于rpc服务名调用、日志服务种类输出等")"),
    RF(TracePort, R"(env:"trace_port" default:"7788" desc:"监控服务端口，暴露prometheus指标、pprof采集等")"),
    RF(BootConfig, R"(env:"boot_config" default:"config/boot.yaml" desc:"启动配置文件路径，默认\"config/boot.yaml\"")"))

// The process-wide node-level record.
CommonBootFlags& GlobalBootFlags();

}  // namespace node
