// The dial sequence the stream protocol adapters share: a server
// connection, then the adapter's step on it; a failed step closes the
// connection. DialServerThen names the server in a failed step's error
// ("<addr> connect error: <cause>"); DialThen hands the step's error on as
// it is, for steps that name the server themselves where they should.
#pragma once

#include <functional>
#include <string>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "constant/adapters.h"

namespace nimbra::outbound {

using ServerDial = std::function<Task<Result<net::ConnPtr>>(task::Context)>;
using StreamStep = std::function<Task<Result<net::ConnPtr>>(task::Context, net::ConnPtr)>;

Task<Result<net::ConnPtr>> DialServerThen(task::Context ctx, std::string addr, ServerDial dial, StreamStep step);
Task<Result<net::ConnPtr>> DialThen(task::Context ctx, ServerDial dial, StreamStep step);
// DialThen, the connection handed back as adapter a's (NewConn): the whole
// DialContext of an adapter whose step is its protocol's handshake.
Task<Result<constant::ConnPtr>> DialConnThen(task::Context ctx, const constant::ProxyAdapter& a, ServerDial dial,
                                             StreamStep step);

}  // namespace nimbra::outbound
