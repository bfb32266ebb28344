#pragma once
// The game application's boot flags.

#include <string>

#include "lib/reflect/reflect.h"

namespace game::config {

struct GameBootFlags {
  std::string ApiSDKPort;
};
REFLECT_RECORD(GameBootFlags,
    RF(ApiSDKPort, R"(env:"api_sdk_port" default:"8180" desc:"sdk接口，内部游戏调用地址")"))

GameBootFlags& BootFlags();

}  // namespace game::config
