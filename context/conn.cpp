/*
 * Builds the two per-request records under shared ownership; arguments arrive by value and are
 * moved into the new record.
 */
#include "context/conn.h"

namespace nimbra::context {

std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(std::make_shared<net::BufferedConn>(std::move(conn)), std::move(metadata));
}

std::shared_ptr<DNSContext> NewDNSContext(task::Context ctx) { return std::make_shared<DNSContext>(std::move(ctx)); }

}  // namespace nimbra::context
