// The QUIC sniffer watches every datagram of a new flow until the client's
// ClientHello is whole (it may span several Initial packets), then hands the
// server name to the dispatcher when the tunnel asks before routing.
//
// One plain mutex guards the reassembly state and is taken once per packet,
// only to merge frames already decrypted outside it: there is no read lock
// that would need upgrading, so no two packets can deadlock each other.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "common/task/sync.h"
#include "component/sniffer/sniffer.h"

namespace nimbra::sniffer {

namespace {

class QuicPacketSender final : public constant::PacketSender {
 public:
  QuicPacketSender(constant::PacketSenderPtr inner, constant::sniffer::ReplaceDomain replace, QuicOptions opts)
      : inner_(std::move(inner)), replace_(std::move(replace)), opts_(opts) {}

  void Send(constant::PacketAdapterPtr packet) override {
    Examine(packet->Data());
    inner_->Send(std::move(packet));
  }

  Task<Result<>> DoSniff(constant::MetadataPtr m) override {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, opts_.wait);
    auto sleep = timer.async_wait(use_nothrow);
    auto closed = closed_ev_.Wait();
    co_await (std::move(sleep) || std::move(closed));
    std::optional<std::string> name;
    {
      std::lock_guard lock(mu_);
      if (closed_) name = result_;
    }
    if (name) {
      replace_(*m, *name);
    } else {
      CloseWatch();
    }
    auto r = co_await inner_->DoSniff(m);
    co_return r;
  }

  void Close() override {
    inner_->Close();
    CloseWatch();
  }
  void AddMapping(const constant::Metadata& o, const constant::Metadata& r) override { inner_->AddMapping(o, r); }
  void Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr p) override {
    inner_->Process(std::move(pc), std::move(p));
  }
  net::IP RestoreReadFrom(const net::IP& from) override { return inner_->RestoreReadFrom(from); }

 private:
  void Examine(net::ConstBytes payload) {
    if (done_.load(std::memory_order_acquire)) return;
    pool::Buffer work(kQuicWorkSize);
    std::span<uint8_t> w(reinterpret_cast<uint8_t*>(work.Data()), kQuicWorkSize);
    std::vector<CryptoFrame> frames;
    View p(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    auto kind = ReadQuicInitial(p, w, frames);
    if (!kind) {
      CloseWatch();
      return;
    }
    if (*kind != QuicPacket::kInitial) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const auto& f : frames) {
      if (!stream_.Add(f.offset, f.data)) {
        CloseLocked();
        return;
      }
    }
    if (!stream_.Complete()) return;
    auto name = ReadClientHello(stream_.Bytes());
    if (name) result_ = *name;
    CloseLocked();
  }

  void CloseWatch() {
    std::lock_guard lock(mu_);
    CloseLocked();
  }

  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    done_.store(true, std::memory_order_release);
    stream_.Clear();
    closed_ev_.Set();
  }

  constant::PacketSenderPtr inner_;
  constant::sniffer::ReplaceDomain replace_;
  QuicOptions opts_;
  std::mutex mu_;
  CryptoStream stream_;
  std::optional<std::string> result_;
  bool closed_ = false;
  std::atomic<bool> done_{false};
  task::Event closed_ev_;
};

class QuicSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  QuicSniffer(utils::IntRanges<uint16_t> ports, QuicOptions opts)
      : BaseSniffer(std::move(ports), constant::NetWork::UDP), opts_(opts) {}
  std::string Protocol() const override { return "quic"; }
  Result<std::string> Sniff(View, size_t*) override { return Fail(ErrUnsupportedSniffer); }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) override {
    return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace), opts_);
  }

 private:
  QuicOptions opts_;
};

}  // namespace

std::shared_ptr<BaseSniffer> NewQuicSniffer(utils::IntRanges<uint16_t> ports, QuicOptions options) {
  return std::make_shared<QuicSniffer>(std::move(ports), options);
}

}  // namespace nimbra::sniffer
