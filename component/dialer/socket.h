// One system socket dial or listen with prepared settings (internal to the
// dialer).
#pragma once

#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/dialer/sockopt.h"

namespace nimbra::dialer::detail {

struct SocketPlan {
  DialSettings settings;
  int32_t mark = 0;
  bool tfo = false;  // open with TCP_FASTOPEN_CONNECT: the SYN carries the first write
};

// Connects a TCP ("tcp4"/"tcp6") or UDP socket to `to` under ctx.
Task<Result<net::ConnPtr>> DialSocket(task::Context ctx, std::string network, net::AddrPort to, SocketPlan plan);

// The lazily dialing fast-open connection: the dial happens on the first
// write, under its own 5 s token that starts now.
net::ConnPtr NewTfoConn(const Executor& ex, std::string network, net::AddrPort to, SocketPlan plan);

}  // namespace nimbra::dialer::detail
