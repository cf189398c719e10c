// Where inbounds meet the routing core: the tunnel entry, inbound datagrams
// with their write-back path, the per-flow packet senders and the NAT table
// that binds UDP flows to outbound packet connections, and the named inbounds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace nimbra::task {
class Event;
}
namespace nimbra::net {
class BufferedConn;
}

namespace nimbra::constant {

// The write-back path of a UDP flow (C++ cannot name a class after its own
// operation, hence PacketWriteBack for the interface WriteBack).
class PacketWriteBack {
 public:
  virtual ~PacketWriteBack() = default;
  // Sends an answer to the client, appearing to come from `from`.
  virtual Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) = 0;
};
using PacketWriteBackPtr = std::shared_ptr<PacketWriteBack>;

class WriteBackProxy : public PacketWriteBack {
 public:
  // Replaces the target of later answers.
  virtual void UpdateWriteBack(PacketWriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// One inbound datagram; itself the write-back of its flow.
class UDPPacket : public PacketWriteBack {
 public:
  virtual net::ConstBytes Data() const = 0;
  // Releases the buffer without an answer.
  virtual void Drop() = 0;
  // The client address it came from.
  virtual net::Addr LocalAddr() const = 0;
  // The client's association the datagram belongs to, for an inbound whose
  // flows live no longer than their association (a SOCKS5 UDP ASSOCIATE);
  // 0 where the client's address alone names the flow.
  virtual uint64_t Association() const { return 0; }
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

class UDPPacketInAddr : public UDPPacket {
 public:
  // The local address the datagram arrived on.
  virtual net::Addr InAddr() const = 0;
};

// A datagram with its metadata and flow key.
class PacketAdapter : public UDPPacket {
 public:
  virtual const std::string& Key() const = 0;
  virtual const MetadataPtr& Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Wraps an inbound datagram; the key is the text of its LocalAddr, or the
// association's flow key when it has one.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);
// The flow key of an association's datagrams: never the text of an address,
// so a client port handed out again meets no flow of an ended association.
std::string AssociationFlowKey(uint64_t association);

// The per-flow sender that the NAT table keeps; safe to call from many tasks.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers which resolved destination answers stand for.
  virtual void AddMapping(const Metadata& original, const Metadata& resolved) = 0;
  virtual void Close() = 0;
  // Lets a sniffer look at the flow (may wait for it, bounded).
  virtual Task<Result<>> DoSniff(MetadataPtr m) = 0;
  // Starts forwarding over the outbound packet connection.
  virtual void Process(PacketConnPtr pc, WriteBackProxyPtr proxy) = 0;
  // Maps the address an answer came from back to the one the client asked for.
  virtual net::IP RestoreReadFrom(const net::IP& from) = 0;
  // Queues one datagram.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The table of UDP flows.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& key, const std::string& local_key, net::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  // Ends the key's flow now (its sender and outbound packet connection close)
  // and forgets the key; nothing when there is none.
  virtual void Close(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& key, const std::string& local_key) = 0;
  virtual void DeleteLockForLocalConn(const std::string& key, const std::string& local_key) = 0;
  virtual net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& local_key) = 0;
  // The sender and whether it already existed; `make` runs at most once per key.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& make) = 0;
  // The notification that the creator of a local connection sets when done,
  // and whether it already existed.
  virtual std::pair<std::shared_ptr<task::Event>, bool> GetOrCreateLockForLocalConn(
      const std::string& key, const std::string& local_key) = 0;
  virtual void RangeForLocalConn(const std::string& key,
                                 const std::function<bool(const std::string&, const net::PacketConnPtr&)>& visit) = 0;
};

// The single entry of every inbound; safe to call from many tasks.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Handles the connection on the caller's task; completes when it has ended.
  virtual Task<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr m) = 0;
  // Hands the datagram to the UDP workers and returns at once.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr m) = 0;
  virtual constant::NatTable& NatTable() = 0;
};

// The options of a named inbound.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual const std::string& Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<InboundConfig>;

// One named inbound.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual Result<> Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts serving into the tunnel (binds at once, accepts in the background).
  virtual Result<> Listen(Tunnel& tunnel) = 0;
  virtual const std::string& Name() const = 0;
  virtual std::string RawAddress() const = 0;
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::Addr> AddrList() const = 0;
  virtual Result<> Close() = 0;
  virtual std::string Config() const = 0;
};

// The record of one accepted TCP connection on its way through the tunnel.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  virtual const std::shared_ptr<net::BufferedConn>& Conn() const = 0;
  virtual const utils::UUID& ID() const = 0;
  virtual const MetadataPtr& Metadata() const = 0;
};

}  // namespace nimbra::constant
