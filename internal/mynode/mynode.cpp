/*
 * Builds the node and registers its tasks in order. The API engine is created and tied to the
 * node's stop, then the database is opened, and the listener is started as a post task.
 */
#include "internal/mynode/mynode.h"

#include "internal/config/config.h"
#include "internal/global/api_engine.h"

namespace mynode {

std::unique_ptr<node::Node> New() {
  auto n = node::NewNode();
  n->ApplyOptions({node::WithNodeExBootFlags(config::BootFlags())});
  node::Node* raw = n.get();
  n->AddInitTask("初始化全局api监听服务", [raw]() -> errcode::Status {
    if (auto st = InitApiServer(); !st) return st;
    raw->StopWithNode(*global::ApiEngine());
    return {};
  });
  n->AddInitTask("初始化数据库", InitDatabase);
  n->AddPostTask("启动全局api监听服务", StartApiServer);
  return n;
}

}  // namespace mynode
