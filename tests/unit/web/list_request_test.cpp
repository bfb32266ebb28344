// The shared list request arrives as query parameters of a GET.
#include <gtest/gtest.h>

#include "internal/context/context.h"
#include "internal/model/dto/dto.h"
#include "lib/reflect/json.h"
#include "tests/support/proc/http_client.h"
#include "tests/unit/web/server_fixture.h"

namespace webtest {
namespace {

// A CommonListReq is bound from a GET query string. page_no and page_len are read as numbers, and
// where_conditions is kept as its decoded raw JSON text. The echoed response shows the round trip.
TEST(ListRequestTest, ReadFromTheQueryString) {
  auto engine = web::NewBare(context::NewWebContext);
  engine->Get("/list", "list", 1, [](context::WebContext&, dto::CommonListReq& req, dto::CommonListReq& rsp) {
    EXPECT_FALSE(req.ParsedWhereConditions.has_value());  // never taken from the wire
    rsp = req;
    return errcode::Status{};
  });
  ServedEngine served(*engine);
  auto r = support::HttpGet(served.Port(),
                            "/list?page_no=2&page_len=20&where_conditions=%7B%22conditions%22%3A%5B%5D%7D");
  ASSERT_EQ(r.status, 200);
  auto j = reflect::Parse(r.body);
  ASSERT_TRUE(j.has_value()) << r.body;
  EXPECT_EQ((*j)["code"], 200) << r.body;
  EXPECT_EQ((*j)["data"]["page_no"], 2);
  EXPECT_EQ((*j)["data"]["page_len"], 20);
  EXPECT_EQ((*j)["data"]["where_conditions"], R"({"conditions":[]})");
}

}  // namespace
}  // namespace webtest
