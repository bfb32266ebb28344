#pragma once
// The game application's in-process interface, used by the user application to build an
// operator's project menu at login and for the profile.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errcode/errcode.h"
#include "lib/reflect/reflect.h"

namespace game::api {

// A button of a resource page, as the console receives it.
struct ResourceBtnInfo {
  std::string Key;
  std::string Name;
  std::string BtnColorType;
  int BtnType = 0;
};
REFLECT_RECORD(ResourceBtnInfo,
    RF(Key, R"(json:"key")"),
    RF(Name, R"(json:"name")"),
    RF(BtnColorType, R"(json:"btn_color_type")"),
    RF(BtnType, R"(json:"btn_type")"))

struct ResourceInitInfo {
  std::string Resource;
  std::string Desc;
  std::vector<std::string> ShowMethods;
  std::vector<std::string> MethodsPermissionStr;
  std::optional<std::vector<ResourceBtnInfo>> GlobalBtns;  // null when none
  std::optional<std::vector<ResourceBtnInfo>> RowBtns;     // null when none
};
REFLECT_RECORD(ResourceInitInfo,
    RF(Resource, R"(json:"resource")"),
    RF(Desc, R"(json:"desc")"),
    RF(ShowMethods, R"(json:"show_methods")"),
    RF(MethodsPermissionStr, R"(json:"methods_permission")"),
    RF(GlobalBtns, R"(json:"global_btns")"),
    RF(RowBtns, R"(json:"row_btns")"))

struct ProjectInitInfo {
  int64_t ProjectId = 0;
  std::string ProjectName;
  std::vector<ResourceInitInfo> ResourceList;
  std::vector<ResourceInitInfo> ResourceTotalList;
};
REFLECT_RECORD(ProjectInitInfo,
    RF(ProjectId, R"(json:"project_id")"),
    RF(ProjectName, R"(json:"project_name")"),
    RF(ResourceList, R"(json:"resource_list")"),
    RF(ResourceTotalList, R"(json:"resource_total_list")"))

struct GetRoutesReq {
  bool IsAdmin = false;
  std::vector<std::string> Permissions;
};
REFLECT_RECORD(GetRoutesReq, RF(IsAdmin), RF(Permissions))

struct GetRoutesRsp {
  std::vector<ProjectInitInfo> Projects;  // empty, never null, without projects
};
REFLECT_RECORD(GetRoutesRsp, RF(Projects))

class IGameApi {
 public:
  virtual ~IGameApi() = default;
  // The operator's project menu; fails only when the projects cannot be read.
  virtual errcode::Result<GetRoutesRsp> GetRoutes(const GetRoutesReq& req) = 0;
};

// The process-wide IGameApi. Until the game application registers its service with
// SetGameApi, this is a built-in instance that answers every menu request with an empty
// project list (no projects exist without the game application).
IGameApi& GameApi();
// Publishes the game application's service (kept until the process ends); nullptr
// restores the built-in empty-menu instance.
void SetGameApi(IGameApi* api);

}  // namespace game::api
