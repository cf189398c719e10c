// A listener that hands out connections only after a server handshake.
//
// The first Accept starts one accept task on the inner listener's executor;
// each accepted raw connection gets a handshake task of its own on its own
// executor, so a slow handshake holds up no other, and connections are handed
// out in the order their handshakes finish. A failed handshake closes its raw
// connection silently. Handshakes run under a context that only Close (or the
// parent context) cancels; any time-out is the handshake's own.
#pragma once

#include <functional>
#include <string_view>

#include "common/netedge/listener.h"
#include "common/task/context.h"

namespace nimbra::net {

using HandshakeFunc = std::function<Task<Result<ConnPtr>>(task::Context ctx, ConnPtr raw)>;
// Receives the text of an exception that aborted a handshake task; without a
// hook it goes to the task fault hook.
using HandshakePanicHook = std::function<void(std::string_view what)>;

// Accept waits for the next handshaken connection; once the inner listener's
// accept has failed it reports that error (ErrClosed after a Close that came
// before any Accept). Close cancels the handshakes, closes the inner listener
// (its result is Close's) and closes every connection still delivered.
// Dropping the listener closes it.
ListenerPtr NewHandleContextListener(const task::Context& ctx, ListenerPtr inner, HandshakeFunc handle,
                                     HandshakePanicHook panic_log = {});

}  // namespace nimbra::net
