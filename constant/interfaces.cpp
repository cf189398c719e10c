/*
 * Joins a received datagram with its Metadata record and gives the pair a flow key, and records
 * adapter names in connection chains. The adapter computes its key once, at construction, and
 * forwards the data operations to the packet it shares.
 */
#include <charconv>

#include "constant/adapters.h"
#include "constant/tunnel.h"

namespace nimbra::constant {

void ChainRecord::Append(const ProxyAdapter& a) {
  chain.push_back(a.Name());
  providers.push_back(a.ProxyInfo().ProviderName);
}

namespace {
class PacketAdapterImpl final : public PacketAdapter {
 public:
  PacketAdapterImpl(UDPPacketPtr p, MetadataPtr m) : packet_(std::move(p)), metadata_(std::move(m)) {
    // Reads packet_, not p, which has been moved from; the packet must not be null. A nonzero
    // association becomes the key, so 42 gives "#42"; 0 falls back to the local address text.
    uint64_t association = packet_->Association();
    key_ = association != 0 ? AssociationFlowKey(association) : packet_->LocalAddr().String();
  }
  net::ConstBytes Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  uint64_t Association() const override { return packet_->Association(); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override {
    return packet_->WriteBack(b, std::move(from));
  }
  const std::string& Key() const override { return key_; }
  const MetadataPtr& Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};
}  // namespace

std::string AssociationFlowKey(uint64_t association) {
  // "#" and up to 14 digits stay within the string's inline storage: no
  // allocation per datagram, as with the text of an IPv4 address.
  char buf[24];
  buf[0] = '#';
  // The largest uint64_t has 20 digits, 21 characters with the "#", so the conversion always fits
  // and ec needs no check.
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, association);
  (void)ec;
  return std::string(buf, end);
}

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapterImpl>(std::move(packet), std::move(metadata));
}

}  // namespace nimbra::constant
