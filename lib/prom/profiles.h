#pragma once
// The profiling answers of the trace listener, independent of the HTTP transport.

#include <string>
#include <string_view>

namespace prom {

struct ProfileReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string attachment;  // file name for Content-Disposition, empty for inline answers
};

// Turns on tcmalloc's heap sampling (every 512 KiB on average) unless the environment chose a rate.
void EnableHeapSampling();

ProfileReply IndexPage(std::string_view base_path);
ProfileReply Cmdline();
// Blocks for the profile's duration. `seconds` is the query value (empty: 30).
ProfileReply CpuProfile(std::string_view seconds);
ProfileReply HeapProfile();
ProfileReply AllocsProfile();
// pprof's symbol protocol: `query` is the raw query (GET) or the body (POST), "0xaddr+0xaddr".
ProfileReply SymbolLookup(std::string_view query);
ProfileReply ThreadsDump();
ProfileReply ThreadCreateProfile();
ProfileReply BlockProfile();
ProfileReply MutexProfile();
ProfileReply ExecutionTrace();

}  // namespace prom
