// The Vision flow ("xtls-rprx-vision") over a VLESS stream that runs inside
// a record layer (TLS 1.3 from OpenSSL, or the VLESS encryption): the first
// packets of the proxied stream go in padded frames; once the inner stream
// is TLS 1.3 with a suitable suite and sends application data, each side
// switches to direct mode and the inner records travel on the connection
// under the record layer, encrypted once. The same connection serves client
// and server. Every frame length is read before its bytes; a frame's
// padding is skipped through a fixed scratch buffer.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/net/record_layer.h"
#include "common/net/wrapper.h"
#include "common/utils/uuid.h"

namespace nimbra::vision {

inline const ErrorKind ErrNoRecordLayer{R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)"};
inline const ErrorKind ErrOuterVersion{"XTLS Vision based on TLS 1.3 outer connection"};
inline const ErrorKind ErrUnknownUUID{"XTLS Vision server responded unknown UUID"};
inline const ErrorKind ErrUnknownCommand{"XTLS Vision read unknown command"};

inline constexpr uint8_t kCmdContinue = 0, kCmdEnd = 1, kCmdDirect = 2;
inline constexpr size_t kMaxPiece = 8192 - 21;

// What the filter learnt of the inner stream (both directions feed it).
struct Filter {
  int packets_to_filter = 8;
  bool is_tls = false, is_tls12_or_above = false, enable_xtls = false;
  uint16_t cipher = 0;
  int remaining_server_hello = 0;
  // Returns the position of the server handshake pattern (or -1).
  int Apply(std::span<const uint8_t> b);
};

// One frame: [uuid] command, content length, padding length, content,
// padding (random bytes). `long_padding` pads short content to 900..1399.
pool::Buffer Frame(std::span<const std::byte> content, uint8_t cmd, const utils::UUID* uuid, bool long_padding);
// Pieces below 8171 bytes, cut at the last application-data record start
// when it falls between 21 and 8171, else at 4096.
std::vector<std::span<const std::byte>> Reshape(std::span<const std::byte> b);

class Conn final : public net::WrapperConn {
 public:
  // `stream` is the VLESS stream; `carrier` the connection under it, where
  // the record layer is looked for.
  static Result<std::shared_ptr<Conn>> New(net::ConnPtr stream, const net::ConnPtr& carrier, const utils::UUID& id);

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override;

  net::Conn* Upstream() const override;
  bool ReaderReplaceable() const override { return !read_process_ && last_cmd_ == kCmdDirect && pending_.empty(); }
  bool WriterReplaceable() const override { return write_direct_; }
  bool ReaderPossiblyReplaceable() const override { return read_process_; }
  bool WriterPossiblyReplaceable() const override { return write_filter_; }
  bool NeedHandshake() const override { return !request_sent_; }
  std::optional<pool::Buffer> ReadCached() override;

  Conn(net::ConnPtr stream, net::ConnPtr raw, net::RecordLayer* layer, const utils::UUID& id)
      : WrapperConn(std::move(stream)), raw_(std::move(raw)), layer_(layer), id_(id) {}

 private:
  Task<Result<>> WriteFramed(net::ConstBytes data);
  int FilterTLS(std::span<const std::byte> b);

  net::ConnPtr raw_;            // under the record layer
  net::RecordLayer* layer_;     // lives as long as the stream
  utils::UUID id_;
  std::mutex filter_mu_;        // the two directions share the filter
  Filter filter_;
  // read side
  bool read_process_ = true;
  bool read_uuid_ = true;
  uint8_t last_cmd_ = kCmdContinue;
  size_t content_ = 0, padding_ = 0;
  std::deque<pool::Buffer> pending_;  // the record layer's leftovers, after command 2
  bool read_direct_ = false;
  // write side
  bool write_filter_ = true;
  bool write_direct_ = false;
  bool send_uuid_ = true;
  bool request_sent_ = false;  // the VLESS request below went out
};

}  // namespace nimbra::vision
