// The DNS message codec: records, packing into a caller's buffer (with
// optional name compression), unpacking of untrusted bytes, truncation to a
// size, EDNS0 options and SVCB/HTTPS parameters.
//
// Names are kept in presentation form, absolute, with a trailing dot
// ("example.com."); bytes that would be ambiguous in that form are escaped
// ("\." inside a label, "\DDD" for unprintable bytes) so that every name
// read from the wire packs back to the same bytes.
//
// Unpacking checks every length against the bytes present before using it:
// a hostile message fails with ErrMalformed (or a more precise kind), never
// reads past its end and never allocates more than it could hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"

namespace nimbra::dns::msg {

inline const ErrorKind ErrMalformed{"dns: bad message"};
inline const ErrorKind ErrBufferTooSmall{"dns: buffer size too small"};
inline const ErrorKind ErrBadName{"dns: bad domain name"};
inline const ErrorKind ErrBadRdata{"dns: bad rdata"};

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMinMsgSize = 512;
inline constexpr size_t kMaxMsgSize = 65535;
inline constexpr size_t kMaxNameWire = 255;
inline constexpr size_t kMaxLabel = 63;

// Record types the codec knows by name (others are carried as raw rdata).
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeHINFO = 13;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeNAPTR = 35;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeDS = 43;
inline constexpr uint16_t TypeRRSIG = 46;
inline constexpr uint16_t TypeNSEC = 47;
inline constexpr uint16_t TypeDNSKEY = 48;
inline constexpr uint16_t TypeNSEC3 = 50;
inline constexpr uint16_t TypeTLSA = 52;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeSPF = 99;
inline constexpr uint16_t TypeAXFR = 252;
inline constexpr uint16_t TypeANY = 255;
inline constexpr uint16_t TypeCAA = 257;

inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t ClassCHAOS = 3;
inline constexpr uint16_t ClassANY = 255;

inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeFormatError = 1;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeNotImplemented = 4;
inline constexpr int RcodeRefused = 5;

inline constexpr int OpcodeQuery = 0;

// EDNS0 option codes and SVCB parameter keys used by the engine.
inline constexpr uint16_t EDNS0SUBNET = 8;
inline constexpr uint16_t EDNS0PADDING = 12;
inline constexpr uint16_t SVCBAlpn = 1;
inline constexpr uint16_t SVCBPort = 3;
inline constexpr uint16_t SVCBIPv4Hint = 4;
inline constexpr uint16_t SVCBECHConfig = 5;
inline constexpr uint16_t SVCBIPv6Hint = 6;

// "A", "AAAA", … ; "TYPE<n>" for a type without a mnemonic.
std::string TypeToString(uint16_t t);
// True for the types that have a mnemonic here.
bool IsKnownType(uint16_t t);
std::string ClassToString(uint16_t c);
// "NOERROR", "SERVFAIL", … ; the number as text otherwise.
std::string RcodeToString(int rcode);

using Bytes = std::vector<uint8_t>;

struct Question {
  std::string Name;
  uint16_t Qtype = 0;
  uint16_t Qclass = ClassINET;
  // ";example.com.\tIN\t A"
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

struct EdnsOption {
  uint16_t Code = 0;
  Bytes Data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

struct SvcParam {
  uint16_t Key = 0;
  Bytes Value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};

// Record data by kind; the record's type decides which one a record holds.
struct IPData {  // A (IPv4) and AAAA (IPv6)
  net::IP Ip;
  friend bool operator==(const IPData&, const IPData&) = default;
};
struct NameData {  // NS, CNAME, PTR, DNAME
  std::string Target;
  friend bool operator==(const NameData&, const NameData&) = default;
};
struct MXData {
  uint16_t Preference = 0;
  std::string Mx;
  friend bool operator==(const MXData&, const MXData&) = default;
};
struct SRVData {
  uint16_t Priority = 0, Weight = 0, Port = 0;
  std::string Target;
  friend bool operator==(const SRVData&, const SRVData&) = default;
};
struct SOAData {
  std::string Ns, Mbox;
  uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, Minttl = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};
struct TXTData {
  std::vector<std::string> Txt;  // each at most 255 bytes
  friend bool operator==(const TXTData&, const TXTData&) = default;
};
struct OPTData {
  std::vector<EdnsOption> Options;
  friend bool operator==(const OPTData&, const OPTData&) = default;
};
struct SVCBData {  // SVCB and HTTPS
  uint16_t Priority = 0;
  std::string Target;
  std::vector<SvcParam> Params;
  const SvcParam* Find(uint16_t key) const;
  friend bool operator==(const SVCBData&, const SVCBData&) = default;
};
struct RawData {  // every other type, byte for byte
  Bytes Data;
  friend bool operator==(const RawData&, const RawData&) = default;
};

using Rdata = std::variant<RawData, IPData, NameData, MXData, SRVData, SOAData, TXTData, OPTData, SVCBData>;

struct RR {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
  uint32_t Ttl = 0;
  Rdata Data;

  static RR A(std::string name, uint32_t ttl, net::IP ip);
  static RR AAAA(std::string name, uint32_t ttl, net::IP ip);
  static RR CNAME(std::string name, uint32_t ttl, std::string target);

  // The data as kind T, or null when the record holds another kind.
  template <typename T>
  const T* As() const { return std::get_if<T>(&Data); }
  template <typename T>
  T* As() { return std::get_if<T>(&Data); }

  friend bool operator==(const RR&, const RR&) = default;
};

// The OPT pseudo-record's header fields.
struct Edns0View {
  uint16_t UDPSize = 0;
  uint8_t ExtendedRcode = 0;
  uint8_t Version = 0;
  bool Do = false;
};

class Msg {
 public:
  uint16_t Id = 0;
  bool Response = false;
  int Opcode = OpcodeQuery;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool Zero = false;
  bool AuthenticatedData = false;
  bool CheckingDisabled = false;
  int Rcode = RcodeSuccess;  // with the OPT record's extended bits folded in
  // Pack with name compression.
  bool Compress = false;

  std::vector<msg::Question> Question;
  std::vector<RR> Answer;
  std::vector<RR> Ns;
  std::vector<RR> Extra;

  // A recursive query for one question with a fresh random Id.
  Msg& SetQuestion(std::string name, uint16_t qtype);
  // Makes this message the reply skeleton of request: Id, opcode, the
  // recursion-desired and checking-disabled flags, the first question.
  Msg& SetReply(const Msg& request);
  Msg& SetRcode(const Msg& request, int rcode);

  // The OPT record in Extra (the last one), or null.
  RR* IsEdns0();
  const RR* IsEdns0() const;
  std::optional<Edns0View> Edns0() const;
  // Adds (or replaces) the OPT record.
  Msg& SetEdns0(uint16_t udp_size, bool do_bit);

  // Packed length (with the current Compress setting).
  size_t Len() const;
  // Packs into out; ErrBufferTooSmall when it does not fit, ErrBadName /
  // ErrBadRdata for a record that cannot be written.
  Result<size_t> PackTo(std::span<uint8_t> out) const;
  Result<Bytes> Pack() const;
  // Drops records until the packed message fits size (raised to 512):
  // answers first kept, then authority, then additional; the OPT record is
  // always kept. Truncated is set when answers or authority records went.
  void Truncate(size_t size);

  static Result<Msg> Unpack(std::span<const uint8_t> in);

  friend bool operator==(const Msg&, const Msg&) = default;
};

// A fresh 16-bit message id from the process-wide random source.
uint16_t NewId();

// Presentation-form name helpers.
std::string Fqdn(std::string_view name);  // appends the dot when missing
bool IsFqdn(std::string_view name);
std::string TrimDots(std::string_view name);  // the name without its trailing dots, as logs and rules show it
// Validates and measures a name as the packer would (wire length).
Result<size_t> NameWireLength(std::string_view name);

}  // namespace nimbra::dns::msg
