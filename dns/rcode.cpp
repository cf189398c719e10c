/*
 * Answers DNS queries locally with a response code chosen by name: the name is looked up in a
 * fixed table when the client is built, and each exchange returns the query itself, marked as a
 * response with that code.
 */
#include "dns/rcode.h"

#include <array>
#include <utility>

#include "dns/upstream.h"

namespace nimbra::dns {

namespace {

// The profile parser accepts names from its own list in dns/nameserver.cpp, so the two lists have
// to stay equal.
constexpr std::array<std::pair<std::string_view, int>, 6> kRCodes{{
    {"success", msg::RcodeSuccess},
    {"format_error", msg::RcodeFormatError},
    {"server_failure", msg::RcodeServerFailure},
    {"name_error", msg::RcodeNameError},
    {"not_implemented", msg::RcodeNotImplemented},
    {"refused", msg::RcodeRefused},
}};

class RCodeClient final : public Client, public RcodeClientMarker {
 public:
  RCodeClient(int rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}

  std::string Address() const override { return addr_; }
  void ResetConnection() override {}

  Task<Result<msg::Msg>> ExchangeContext(task::Context, const msg::Msg& m) override {
    // The query may be shared with other clients of a parallel exchange:
    // answer on a copy.
    msg::Msg reply = m;
    reply.Response = true;
    reply.Rcode = rcode_;
    co_return reply;
  }

 private:
  int rcode_;
  std::string addr_;
};

}  // namespace

std::optional<int> RCodeByName(std::string_view name) {
  for (const auto& [n, code] : kRCodes) {
    if (n == name) return code;
  }
  return std::nullopt;
}

ClientPtr NewRCodeClient(std::string_view name) {
  auto code = RCodeByName(name);
  // Fatal does not come back, so code holds a value below.
  if (!code) Fatal(fmt::format("unsupported RCode type: {}", name));
  return std::make_shared<RCodeClient>(*code, "rcode://" + std::string(name));
}

// Testing for the marker base lets the class itself stay hidden in this file; a null pointer gives
// false.
bool IsRCodeClient(const Client* c) { return dynamic_cast<const RcodeClientMarker*>(c) != nullptr; }

}  // namespace nimbra::dns
