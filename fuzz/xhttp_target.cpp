// The split-HTTP server's request reading: the head parser, the dispatch
// decision (padding, session and sequence placements) under several
// settings, and the payload carried in headers and cookies.
#include <string_view>

#include "fuzz/targets.h"
#include "transport/xhttp/server.h"

namespace nimbra::fuzz {

namespace {

// The first entry keeps the default settings, and the others each change several placements, so
// one request is read under four different rules.
std::vector<xhttp::Config> Configs() {
  std::vector<xhttp::Config> out(4);
  out[1].SessionPlacement = "query";
  out[1].SeqPlacement = "cookie";
  out[1].UplinkDataPlacement = "auto";
  out[1].UplinkDataKey = "d";
  auto obfs = [](xhttp::Config& c, const char* placement, const char* key, const char* header) {
    c.XPaddingObfsMode = true;
    c.XPaddingPlacement = placement;
    c.XPaddingKey = key;
    c.XPaddingHeader = header;
  };
  obfs(out[2], "cookie", "p", "");
  out[2].XPaddingMethod = "tokenish";
  out[2].SessionPlacement = "header";
  obfs(out[3], "queryInHeader", "k", "X-Pad");
  out[3].Path = "/a/b";
  out[3].Host = "example.com";
  out[3].UplinkDataPlacement = "header";
  return out;
}

}  // namespace

// The head is parsed once and the result goes through every setting; a head that does not parse
// ends the run.
int XhttpRequest(const uint8_t* data, size_t size) {
  static const auto configs = Configs();
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto req = xhttp::ParseServerRequest(head);
  if (!req) return 0;
  for (const auto& c : configs) {
    auto v = xhttp::Inspect(c, xhttp::Range{0, 1000}, *req);
    // Reads as an implication: a rejected row must have a status of 400 or more, while other rows
    // pass with any status.
    Check(v.row != xhttp::Row::kReject || v.status >= 400, "a refusal carries an error status");
    Check(v.session.size() <= xhttp::kMaxSessionID || v.row == xhttp::Row::kReject, "session ids are bounded");
    // Runs even when Inspect refused the request, so these limits must hold for every head that
    // parses.
    auto p = xhttp::HeaderCookiePayload(c, *req);
    Check(p.status == 0 || p.status == 400, "payload refusals are 400");
    Check(p.bytes.size() <= size, "a payload never exceeds its request");
  }
  return 0;
}

}  // namespace nimbra::fuzz
