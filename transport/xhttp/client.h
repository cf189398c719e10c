// The split-HTTP client: one proxied stream over HTTP/1.1 or HTTP/2
// requests to a server, in the modes stream-one (one request carries both directions),
// stream-up (a download GET beside one streamed upload) and packet-up (the
// download beside numbered uploads, one at a time, each carrying what was
// written during an interval). The caller supplies the HTTP transports
// (NewTransport over its dial functions); this package never resolves or
// dials an address itself. With reuse settings a leg's transports are
// shared by many tunnels (ReuseManager); the download leg may have
// transports (server, TLS) of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "transport/xhttp/transport.h"
#include "transport/xhttp/xhttp.h"

namespace nimbra::xhttp {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `download` makes the download leg's transports when cfg.Download is set
  // (none: the upload leg's transport carries the download too).
  // hasReality steers the mode "auto".
  static Result<std::shared_ptr<Client>> New(Config cfg, TransportMaker upload, TransportMaker download,
                                             bool hasReality);

  // One tunnel stream; returns once the download (or the single) request
  // has its connection and has been sent; its answer may still be on the
  // way (a Read waits for it). ctx bounds the dialling only.
  Task<Result<net::ConnPtr>> Dial(task::Context ctx);
  // Ends every connection this client made; later dials fail.
  void Close();
  const std::string& Mode() const { return mode_; }

 private:
  friend class ClientConn;
  Config cfg_;
  TransportMaker upload_, download_;
  ReuseManagerPtr upload_mgr_, download_mgr_;
  std::string mode_;
  Range max_post_, interval_;
  task::Context ctx_;
  task::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::weak_ptr<net::Conn>> conns_;
};
using ClientPtr = std::shared_ptr<Client>;

// A new session id: 16 random bytes as 32 lower-case hexadecimal digits.
std::string NewSessionID();

}  // namespace nimbra::xhttp
