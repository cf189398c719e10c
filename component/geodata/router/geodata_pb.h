// The GeoIP and GeoSite file records (protocol buffers, proto3) with a small
// wire-format decoder and encoder of their own: the layout is fixed and
// simple, so no generated code is needed.
//
//   GeoIPList   { repeated GeoIP entry = 1; }
//   GeoIP       { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3; }
//   CIDR        { bytes ip = 1; uint32 prefix = 2; }
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite     { string country_code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; repeated Attribute attribute = 3; }
//   Attribute   { string key = 1; oneof typed_value { bool bool_value = 2; int64 int_value = 3; } }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::geodata::router {

inline const ErrorKind ErrInvalidProto{"invalid protobuf data"};

struct CIDR {
  std::string ip;  // 4 or 16 bytes, network order
  uint32_t prefix = 0;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

struct GeoIPList {
  std::vector<GeoIP> entry;
};

struct Attribute {
  enum class Kind { kNone, kBool, kInt };
  std::string key;
  Kind kind = Kind::kNone;
  bool bool_value = false;
  int64_t int_value = 0;
};

struct Domain {
  enum Type : int32_t { kPlain = 0, kRegex = 1, kDomain = 2, kFull = 3 };
  int32_t type = kPlain;
  std::string value;
  std::vector<Attribute> attribute;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

struct GeoSiteList {
  std::vector<GeoSite> entry;
};

// Decoders reject malformed wire data (ErrInvalidProto): bad varints, lengths
// past the end, field number 0, groups, invalid UTF-8 in strings. Unknown
// fields and fields of an unexpected wire type are skipped.
Result<GeoIP> DecodeGeoIP(std::string_view data);
Result<GeoSite> DecodeGeoSite(std::string_view data);
Result<GeoIPList> DecodeGeoIPList(std::string_view data);
Result<GeoSiteList> DecodeGeoSiteList(std::string_view data);

// Field-order encoding (country_code first), the layout that the
// memory-conservative loader scans.
std::string Encode(const GeoIP& m);
std::string Encode(const GeoSite& m);
std::string Encode(const GeoIPList& m);
std::string Encode(const GeoSiteList& m);

// Unsigned varint of the protocol-buffer encoding; returns the bytes used,
// 0 when the data ends first or the varint is longer than 10 bytes.
size_t ReadUvarint(std::string_view data, uint64_t* value);

}  // namespace nimbra::geodata::router
