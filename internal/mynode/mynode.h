#pragma once
// The node of this program: its boot flags, start-up tasks and the shared API listener.

#include <memory>

#include "internal/errcode/errcode.h"
#include "lib/node/node.h"

namespace mynode {

// The node with the service-level flags and the tasks "初始化全局api监听服务", "初始化数据库"
// and "启动全局api监听服务".
std::unique_ptr<node::Node> New();

// Creates the shared API engine with the console hosting and the start-page fallback.
errcode::Status InitApiServer();
// Opens the database and migrates the registered record types.
errcode::Status InitDatabase();
// Starts the shared API listener in a thread of its own; a listen failure is only logged.
errcode::Status StartApiServer();

}  // namespace mynode
