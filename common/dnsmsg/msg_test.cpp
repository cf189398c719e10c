/*
 * Builds DNS messages by hand, packs them to wire bytes, unpacks those and checks that the two
 * forms agree. Sample() supplies a message with many record kinds for the round-trip, buffer,
 * truncation and corruption tests; Header() supplies the twelve bytes in front of hand-written
 * bodies for the parser tests. Pack, PackTo and Len are held to each other: Len must give the
 * exact packed size, compressed or not.
 */
#include "common/dnsmsg/msg.h"

#include <random>

#include <gtest/gtest.h>

namespace nimbra::dns::msg {
namespace asio = boost::asio;
namespace {

net::IP IP(const char* s) { return *net::ParseIP(s); }

// The names share the suffix example.test., which gives compression something to shorten. The TXT
// record has an empty string between two others, so a zero length byte must survive the trip.
Msg Sample() {
  Msg m;
  m.SetQuestion("www.example.test.", TypeA);
  m.Id = 0x1234;
  m.Response = true;
  m.RecursionAvailable = true;
  m.AuthenticatedData = true;
  m.Answer.push_back(RR::CNAME("www.example.test.", 300, "cdn.example.test."));
  m.Answer.push_back(RR::A("cdn.example.test.", 60, IP("1.2.3.4")));
  m.Answer.push_back(RR::AAAA("cdn.example.test.", 60, IP("2001:db8::1")));
  m.Answer.push_back(RR{"example.test.", TypeMX, ClassINET, 10, MXData{5, "mail.example.test."}});
  m.Answer.push_back(RR{"_s._tcp.example.test.", TypeSRV, ClassINET, 10, SRVData{1, 2, 443, "srv.example.test."}});
  m.Answer.push_back(RR{"example.test.", TypeTXT, ClassINET, 10, TXTData{{"v=spf1 -all", "", "x"}}});
  m.Answer.push_back(RR{"example.test.", TypeHTTPS, ClassINET, 10,
                        SVCBData{1, ".", {{SVCBAlpn, {2, 'h', '2'}}, {SVCBECHConfig, {0, 1, 2, 3}}}}});
  m.Answer.push_back(RR{"example.test.", 99 + 1000, ClassINET, 10, RawData{{9, 8, 7}}});
  m.Ns.push_back(RR{"example.test.", TypeSOA, ClassINET, 10,
                    SOAData{"ns.example.test.", "admin.example.test.", 1, 2, 3, 4, 5}});
  m.Ns.push_back(RR{"example.test.", TypeNS, ClassINET, 10, NameData{"ns.example.test."}});
  m.SetEdns0(1232, true);
  // SetEdns0 has to come first: the option is appended to the OPT record that IsEdns0 finds.
  m.IsEdns0()->As<OPTData>()->Options.push_back({EDNS0SUBNET, {0, 1, 24, 0, 10, 0, 0}});
  return m;
}

TEST(DnsMsg, RoundTripEveryKindWithAndWithoutCompression) {
  for (bool compress : {false, true}) {
    Msg m = Sample();
    m.Compress = compress;
    auto wire = m.Pack();
    ASSERT_TRUE(wire) << wire.error().Message();
    EXPECT_EQ(wire->size(), m.Len());
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    // The wire does not record whether the sender asked for compression, so the flag is set by
    // hand to keep it out of the comparison.
    back->Compress = compress;
    EXPECT_EQ(*back, m) << "compress=" << compress;
  }
  Msg plain = Sample(), packed = Sample();
  packed.Compress = true;
  EXPECT_LT(packed.Len(), plain.Len());
}

TEST(DnsMsg, NamesWithOddBytesSurviveTheRoundTrip) {
  // A label holding a dot, a backslash, a blank and a byte above 0x7e.
  std::vector<uint8_t> wire = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0,
                               5, 'a', '.', '\\', ' ', 0xff, 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  // The dot and the backslash come back behind a backslash, the blank and 0xff as three decimal
  // digits. An unescaped dot would split the five-byte label in two when packed again.
  EXPECT_EQ(m->Question[0].Name, "a\\.\\\\\\032\\255.test.");
  auto again = m->Pack();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wire);
}

TEST(DnsMsg, BadNamesAreRefusedWhenPacking) {
  const std::string long_label(64, 'a');
  std::string long_name;
  // Each label of 60 bytes is legal, but five take 5 * 61 + 1 = 306 bytes on the wire, over the
  // limit of 255.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  for (const std::string& name : {long_label + ".test.", long_name, std::string("a..b."), std::string(".a."),
                                  std::string("a\\"), std::string("a\\25.")}) {
    Msg m;
    m.SetQuestion(name, TypeA);
    auto p = m.Pack();
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(p.error().Is(ErrBadName)) << name;
  }
  Msg bad;
  // The type says A while the data holds a name; Pack has to notice the mismatch.
  bad.Answer.push_back(RR{"x.test.", TypeA, ClassINET, 1, NameData{"y.test."}});
  EXPECT_TRUE(bad.Pack().error().Is(ErrBadRdata));
}

TEST(DnsMsg, NameLimitsAtTheBoundary) {
  const std::string l63(63, 'a'), l62(62, 'b');
  // Four labels of 63 and one of 61 bytes: 4*64 - 1 + 62 = 254 wire bytes
  // without the root, 255 with it: the largest name there is.
  std::string max = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'c') + ".";
  // The cases sit on both sides of a limit. Three labels of 63, one of 62 and the root take 3 * 64
  // + 63 + 1 = 256 bytes, one too many. An escape with 62 more bytes makes a label of 63, with 63
  // more one of 64.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {l63 + ".test.", true},
      {std::string(64, 'a') + ".test.", false},
      {max, true},
      {l63 + "." + l63 + "." + l63 + "." + std::string(62, 'c') + ".", false},
      // An escape counts as the one byte it stands for.
      {"\\255" + l62 + ".test.", true},
      {"\\255" + l63 + ".test.", false},
      {".", true},
  };
  for (const auto& c : cases) {
    Msg m;
    m.SetQuestion(c.name, TypeA);
    auto wire = m.Pack();
    ASSERT_EQ(wire.has_value(), c.ok) << c.name.size() << " " << c.name;
    if (!c.ok) continue;
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Question[0].Name, c.name);
  }
}

// Many names: the suffixes seen outgrow a short list. Every repeat must
// still point back to the first copy.
TEST(DnsMsg, CompressionWithManyNames) {
  Msg m;
  m.SetQuestion("q.example.test.", TypeA);
  m.Response = true;
  m.Compress = true;
  constexpr int kNames = 120;
  // The first round brings 120 new names that share only the suffix; the second repeats them
  // whole, so each owner there shrinks to a bare pointer.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kNames; ++i)
      m.Answer.push_back(RR::A("h" + std::to_string(i) + ".example.test.", 60, IP("10.0.0.1")));
  auto wire = m.Pack();
  ASSERT_TRUE(wire) << wire.error().Message();
  EXPECT_EQ(wire->size(), m.Len());
  size_t expect = 12 + 16 + 4;  // header, "q.example.test.", type and class
  // For h7 that is a length byte, two characters, a pointer of 2 and 14 bytes of type, class, TTL,
  // length and address: 19. The message comes to 32 + 2410 + 1920 = 4362 bytes, within reach of a
  // 14-bit pointer.
  for (int i = 0; i < kNames; ++i) expect += 1 + std::to_string(i).size() + 1 + 2 + 14;  // "hN" + pointer
  expect += kNames * (2 + 14);  // the second round: one pointer each
  EXPECT_EQ(wire->size(), expect);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  back->Compress = true;
  EXPECT_EQ(*back, m);
}

TEST(DnsMsg, PackToReportsASmallBuffer) {
  Msg m = Sample();
  std::vector<uint8_t> out(m.Len() - 1);
  auto r = m.PackTo(out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBufferTooSmall));
  out.resize(m.Len());
  EXPECT_EQ(*m.PackTo(out), out.size());
}

TEST(DnsMsg, ExtendedRcodeTravelsInTheOptRecord) {
  Msg m;
  m.SetQuestion("a.test.", TypeA);
  // The header has four bits for the code, 0 to 15. 16 is 0x10, so the header gets 0 and the 1
  // above it goes into the OPT record.
  m.Rcode = 16;
  EXPECT_FALSE(m.Pack());  // no OPT record to carry the upper bits
  m.SetEdns0(4096, false);
  auto back = Msg::Unpack(*m.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rcode, 16);
  EXPECT_EQ(back->Edns0()->UDPSize, 4096);
}

TEST(DnsMsg, TruncateKeepsOptAndSetsTheFlag) {
  Msg m;
  m.SetQuestion("many.test.", TypeA);
  m.Response = true;
  for (int i = 0; i < 100; ++i)
    m.Answer.push_back(RR::A("many.test.", 60, asio::ip::address_v4(0x0a000000u + i)));
  m.Extra.push_back(RR::A("extra.test.", 60, IP("10.9.9.9")));
  m.SetEdns0(1232, false);
  m.Compress = true;
  // With compression the header and question take 27 bytes, a bare OPT record 11 and each answer
  // 16, so at most 35 answers fit: 27 + 11 + 35 * 16 = 598.
  m.Truncate(600);
  EXPECT_TRUE(m.Truncated);
  EXPECT_LE(m.Len(), 600u);
  EXPECT_GT(m.Answer.size(), 10u);
  EXPECT_LT(m.Answer.size(), 100u);
  ASSERT_EQ(m.Extra.size(), 1u);  // the additional A went, OPT stayed
  EXPECT_EQ(m.Extra[0].Type, TypeOPT);

  Msg small = Sample();
  small.Truncated = false;
  small.Truncate(4096);
  EXPECT_FALSE(small.Truncated);
  EXPECT_EQ(small.Answer.size(), Sample().Answer.size());
}

// Flags 0x8180 mean a response with recursion desired and available; 0x8380 adds the truncation
// bit.
std::vector<uint8_t> Header(uint16_t qd, uint16_t an, uint16_t flags = 0x8180) {
  return {0, 1, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, static_cast<uint8_t>(qd),
          0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}

TEST(DnsMsg, HostileMessagesFailCleanly) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    uint16_t qd, an;
  };
  // Bodies start at offset 12, right after the header, so C0 12 there points at itself. In the
  // two-step loop offset 14 points to 16, and 16 back to 12. In the last case the bytes of the
  // name are all present, but reach beyond the declared data length of 1.
  const Case cases[] = {
      {"short header", {}, 0, 0},
      {"pointer to itself", {0xC0, 12, 0, 1, 0, 1}, 1, 0},
      {"pointer forward", {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1}, 1, 0},
      {"two-step pointer loop", {1, 'a', 0xC0, 16, 0xC0, 12, 0, 1, 0, 1}, 1, 0},
      {"pointer cut", {0xC0}, 1, 0},
      {"label past the end", {10, 'a', 'b'}, 1, 0},
      {"extended label type", {0x40, 1, 0, 0, 1, 0, 1}, 1, 0},
      {"question without type", {1, 'a', 0, 0}, 1, 0},
      {"count beyond data", {1, 'a', 0, 0, 1, 0, 1}, 2000, 0},
      {"rdlength beyond data", {0, 0, 1, 0, 1, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4}, 0, 1},
      {"A with 3 bytes", {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}, 0, 1},
      {"TXT string overruns rdata", {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'}, 0, 1},
      {"CNAME with trailing bytes", {0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 0, 7}, 0, 1},
      {"OPT option overruns", {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 5, 0, 8, 0, 9, 1}, 0, 1},
      {"SVCB param overruns", {0, 0, 65, 0, 1, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 1, 0, 9, 1}, 0, 1},
      {"CNAME name runs past rdata", {0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 1, 3, 'a', 'b', 'c', 0}, 0, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> wire;
    if (std::string_view(c.what) != "short header") wire = Header(c.qd, c.an);
    wire.insert(wire.end(), c.body.begin(), c.body.end());
    auto m = Msg::Unpack(wire);
    EXPECT_FALSE(m) << c.what;
  }
  // A name of more than 255 bytes.
  std::vector<uint8_t> wire = Header(1, 0);
  for (int i = 0; i < 5; ++i) {
    wire.push_back(60);
    wire.insert(wire.end(), 60, 'x');
  }
  wire.push_back(0);
  EXPECT_TRUE(Msg::Unpack(wire).error().Is(ErrBadName));
}

TEST(DnsMsg, TruncatedAnswerCutInsideARecordStillShowsTheFlag) {
  // Three answers are announced, but the bytes stop inside the type of the second. With the
  // truncation bit set this must end the parse with the one whole record kept, instead of failing
  // it.
  std::vector<uint8_t> wire = Header(1, 3, 0x8380);
  for (uint8_t b : std::initializer_list<uint8_t>{1, 'a', 0, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4, 0xC0, 12, 0})
    wire.push_back(b);
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->Truncated);
  ASSERT_EQ(m->Answer.size(), 1u);
  EXPECT_EQ(m->Answer[0].As<IPData>()->Ip, IP("1.2.3.4"));
}

TEST(DnsMsg, RandomCorruptionNeverOverreads) {
  Msg m = Sample();
  m.Compress = true;
  const auto base = *m.Pack();
  // The fixed seed makes every run try the same 5000 messages, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    auto wire = base;
    // One to four bytes are overwritten, and about one message in four is then cut to a shorter
    // length, possibly zero.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) wire[rng() % wire.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) wire.resize(rng() % wire.size());
    // Copy into an exactly sized heap block so that AddressSanitizer sees
    // any read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[wire.size()]);
    std::copy(wire.begin(), wire.end(), exact.get());
    auto r = Msg::Unpack({exact.get(), wire.size()});
    if (r) (void)r->Pack();  // whatever unpacks must pack again
  }
}

TEST(DnsMsg, TextForms) {
  Question q{"example.test.", TypeAAAA, ClassINET};
  EXPECT_EQ(q.String(), ";example.test.\tIN\t AAAA");
  EXPECT_EQ(TypeToString(TypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeToString(1234), "TYPE1234");
  EXPECT_TRUE(IsKnownType(TypeSVCB));
  EXPECT_FALSE(IsKnownType(1234));
  EXPECT_EQ(RcodeToString(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeToString(RcodeRefused), "REFUSED");
  EXPECT_EQ(Fqdn("a.test"), "a.test.");
  // The dot at the end is escaped and so belongs to the label; the root dot is still missing and
  // gets added.
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
  EXPECT_EQ(TrimDots("a.test.."), "a.test");
  EXPECT_EQ(TrimDots("."), "");
}

TEST(DnsMsg, SetReplyCopiesTheRequestSkeleton) {
  Msg q;
  q.SetQuestion("a.test.", TypeA);
  q.CheckingDisabled = true;
  Msg r;
  // r is otherwise untouched, so the id, the question and the flags checked below must all come
  // from this one call.
  r.SetRcode(q, RcodeNameError);
  EXPECT_EQ(r.Id, q.Id);
  EXPECT_TRUE(r.Response);
  EXPECT_TRUE(r.RecursionDesired);
  EXPECT_TRUE(r.CheckingDisabled);
  EXPECT_EQ(r.Question, q.Question);
  EXPECT_EQ(r.Rcode, RcodeNameError);
}

}  // namespace
}  // namespace nimbra::dns::msg
