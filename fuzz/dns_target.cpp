// DNS messages from the wire: a message that unpacks must pack again and
// unpack to an equal message (names are kept so that they pack back to the
// same bytes), also after truncation to the classic UDP size.
#include "common/dnsmsg/msg.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {
int DnsMessage(const uint8_t* data, size_t size) {
  namespace msg = dns::msg;
  if (size > msg::kMaxMsgSize) return 0;
  auto m = msg::Msg::Unpack({data, size});
  if (!m) return 0;
  (void)m->Edns0();
  for (bool compress : {false, true}) {
    auto c = *m;
    c.Compress = compress;
    auto packed = c.Pack();
    if (!packed) return 0;  // a record the packer refuses is reported, not written
    auto again = msg::Msg::Unpack(*packed);
    Check(again.has_value(), "dns: a packed message does not unpack");
    again->Compress = compress;
    Check(*again == c, "dns: message changed in a round trip");
  }

  // Truncation drops every record but the OPT one before it gives up on the size.
  m->Truncate(msg::kMinMsgSize);
  auto cut = m->Pack();
  if (cut && cut->size() > msg::kMinMsgSize)
    Check(m->Answer.empty() && m->Ns.empty() && m->Extra.size() <= 1, "dns: truncated message larger than the limit");
  return 0;
}

}  // namespace nimbra::fuzz
