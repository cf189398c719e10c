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
    key_ = packet_->LocalAddr().String();
  }
  net::ConstBytes Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::Addr LocalAddr() const override { return packet_->LocalAddr(); }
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

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapterImpl>(std::move(packet), std::move(metadata));
}

}  // namespace nimbra::constant
