// The dial sequence the stream protocol adapters share: a server
// connection, then the adapter's step on it; a failed step closes the
// connection and names the server ("<addr> connect error: <cause>").
#pragma once

#include <functional>

#include "common/net/conn.h"
#include "common/task/context.h"

namespace nimbra::outbound {

using ServerDial = std::function<Task<Result<net::ConnPtr>>(task::Context)>;
using StreamStep = std::function<Task<Result<net::ConnPtr>>(task::Context, net::ConnPtr)>;

Task<Result<net::ConnPtr>> DialServerThen(task::Context ctx, std::string addr, ServerDial dial, StreamStep step);

}  // namespace nimbra::outbound
