// Login latency of a running all_in_one against one bare bcrypt verification at cost 10,
// measured alternately in the same run so that load on the machine hits both alike.
//   user_login_bench <api port> <user> <password> <rounds>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/passlib/passlib.h"
#include "tests/support/proc/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts a copy and takes the upper middle element; it needs a non-empty vector, which rounds >= 1
// ensures.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <api port> <user> <password> <rounds>\n", argv[0]);
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  std::string user = argv[2], pass = argv[3];
  // A round count of zero or less, or one that is not a number, becomes 1.
  int rounds = std::max(1, std::atoi(argv[4]));

  // Hashes once; each round then verifies the password against this hash.
  auto hash = passlib::Hash(pass, passlib::kDefaultCost);
  if (!hash) {
    std::fprintf(stderr, "hash: %s\n", hash.error().Text().c_str());
    return 1;
  }
  // The user and password go into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  std::string body = fmt::format(R"({{"user":"{}","password":"{}"}})", user, pass);
  // One connection is reused for every request, so connection setup stays out of the timings.
  support::HttpConnection conn(port, std::chrono::seconds(10));

  std::vector<double> login_ms, bcrypt_ms;
  for (int i = -1; i < rounds; ++i) {  // round -1 warms both up and is not counted
    auto t0 = Clock::now();
    bool ok = passlib::Verify(*hash, pass);
    auto t1 = Clock::now();
    auto r = conn.Request("POST", "/api/user/login", {{"Content-Type", "application/json"}}, body);
    auto t2 = Clock::now();
    // Each round, warm-up included, must verify and log in; success needs HTTP 200 and "code":200
    // in the body.
    if (!ok || r.status != 200 || r.body.find("\"code\":200") == std::string::npos) {
      std::fprintf(stderr, "login failed: %d %s %s\n", r.status, r.error.c_str(), r.body.c_str());
      return 1;
    }
    if (i < 0) continue;
    // Verification and the request are timed back to back within each round.
    bcrypt_ms.push_back(Ms(t1 - t0));
    login_ms.push_back(Ms(t2 - t1));
  }
  double lm = Median(login_ms), bm = Median(bcrypt_ms);
  std::printf("login (POST /api/user/login over loopback, keep-alive): median %.2f ms, mean %.2f ms, %d rounds\n", lm,
              Mean(login_ms), rounds);
  std::printf("bare bcrypt verification, cost 10 (this process):     median %.2f ms, mean %.2f ms\n", bm,
              Mean(bcrypt_ms));
  std::printf("ratio login / bcrypt (medians): %.3f (goal <= 1.1)\n", lm / bm);
  return 0;
}
