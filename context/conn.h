// The per-request records that travel with an accepted TCP connection through
// the tunnel and with a DNS request through the DNS server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/net/bufconn.h"
#include "common/task/context.h"
#include "common/utils/uuid.h"
#include "constant/tunnel.h"

namespace nimbra::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata)
      : id_(utils::NewConnectionUUID()), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

  const std::shared_ptr<net::BufferedConn>& Conn() const override { return conn_; }
  const utils::UUID& ID() const override { return id_; }
  const constant::MetadataPtr& Metadata() const override { return metadata_; }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<net::BufferedConn> conn_;
};

// A new random id, and the connection behind a new peekable buffer.
std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

// A DNS request's record: it is the request's cancellation context (deadline,
// done signal, error and values are that context's) with an id and the label
// of the stage that produced the answer.
class DNSContext final : public task::Context {
 public:
  explicit DNSContext(task::Context ctx) : task::Context(std::move(ctx)) {}

  // Made on first use: a query costs no random draw unless someone asks (one
  // task owns the context, so no lock).
  const utils::UUID& ID() const {
    if (!id_) id_ = utils::NewUUIDV4();
    return *id_;
  }
  // "host", "fakeip" or "raw"; empty until a stage sets it.
  const std::string& Type() const { return tp_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }

 private:
  mutable std::optional<utils::UUID> id_;
  std::string tp_;
};

inline constexpr std::string_view kDNSTypeHost = "host";
inline constexpr std::string_view kDNSTypeFakeIP = "fakeip";
inline constexpr std::string_view kDNSTypeRaw = "raw";

std::shared_ptr<DNSContext> NewDNSContext(task::Context ctx);

}  // namespace nimbra::context
