/*
 * Answers DNS queries through a chain of handlers, each of which replies itself or passes the
 * query to the next. newHandler builds the chain from the enhancer's settings in the order hosts
 * table, fake addresses, mapping, resolver, leaving out the stages that are switched off. Replies
 * travel back through the same handlers, which lets the mapping stage record the resolver's
 * addresses. The hosts and mapping stages write to the same address-to-name cache. Each handler
 * reads the first question without a check, so a query must carry at least one.
 */
#include "dns/middleware.h"

#include <chrono>

#include "component/resolver/hosts_table.h"
#include "dns/upstream.h"
#include "log/log.h"

namespace nimbra::dns {

namespace {

using Clock = std::chrono::system_clock;

bool IsAddressOrCname(const msg::Question& q) {
  return q.Qclass == msg::ClassINET && (q.Qtype == msg::TypeA || q.Qtype == msg::TypeAAAA || q.Qtype == msg::TypeCNAME);
}

void AnswerWithFlags(msg::Msg& reply, const msg::Msg& request) {
  reply.SetRcode(request, msg::RcodeSuccess);
  reply.Authoritative = true;
  reply.RecursionAvailable = true;
}

class HostsHandler final : public Handler {
 public:
  HostsHandler(HandlerPtr next, MappingCachePtr mapping) : next_(std::move(next)), mapping_(std::move(mapping)) {}

  Task<Result<msg::Msg>> Handle(DNSContextPtr ctx, const msg::Msg& r) override {
    const msg::Question& q = r.Question[0];
    if (!IsAddressOrCname(q)) {
      auto res = co_await next_->Handle(std::move(ctx), r);
      co_return res;
    }
    const std::string domain = QuestionDomain(q);
    // Only A, AAAA and CNAME get this far, so this is true for CNAME alone.
    const bool want_domain = q.Qtype != msg::TypeA && q.Qtype != msg::TypeAAAA;
    auto table = resolver::HostsTable();
    auto [value, found] = table->Search(domain, want_domain);
    // A match ends the chain even when no address fits the query type: AAAA for a host that has
    // only IPv4 addresses gets a successful reply with no records from the table, and the resolver
    // is not asked.
    if (found && value) {
      msg::Msg reply = r;
      const auto expires = Clock::now() + std::chrono::seconds(kHostsTTL);
      if (q.Qtype == msg::TypeCNAME) {
        reply.Answer.insert(reply.Answer.begin(), msg::RR::CNAME(q.Name, kHostsTTL, msg::Fqdn(value->Domain)));
      } else {
        for (const auto& ip : value->IPs) {
          const bool v4 = ip.is_v4();
          if (q.Qtype == msg::TypeA && v4) {
            reply.Answer.push_back(msg::RR::A(q.Name, kHostsTTL, ip));
          } else if (q.Qtype == msg::TypeAAAA && !v4) {
            reply.Answer.push_back(msg::RR::AAAA(q.Name, kHostsTTL, ip));
          } else {
            // Skips the mapping below as well, so only addresses that were put in the reply are
            // recorded.
            continue;
          }
          // Lets a later connection to this address be traced back to the name, for as long as the
          // record's own TTL.
          if (mapping_) mapping_->SetWithExpire(ip, domain, expires);
        }
      }
      ctx->SetType(std::string(context::kDNSTypeHost));
      AnswerWithFlags(reply, r);
      co_return reply;
    }
    if (value && value->IsDomain) {
      // An alias chain that ends at a name without an entry: the later stages
      // answer for that name, behind a CNAME to it.
      msg::Msg alias = r;
      const std::string target = msg::Fqdn(value->Domain);
      alias.Question[0].Name = target;
      auto res = co_await next_->Handle(ctx, alias);
      if (!res) co_return res;
      // The later stages answered for the target name. The client must get back its own id and
      // question, with the CNAME in front to link its name to the records that follow.
      res->Id = r.Id;
      res->Question = r.Question;
      res->Answer.insert(res->Answer.begin(), msg::RR::CNAME(q.Name, kHostsTTL, target));
      co_return res;
    }
    auto res = co_await next_->Handle(std::move(ctx), r);
    co_return res;
  }

 private:
  HandlerPtr next_;
  MappingCachePtr mapping_;
};

class FakeIPHandler final : public Handler {
 public:
  FakeIPHandler(HandlerPtr next, fakeip::SkipperPtr skipper, fakeip::PoolPtr pool, fakeip::PoolPtr pool6, uint32_t ttl)
      : next_(std::move(next)), skipper_(std::move(skipper)), pool_(std::move(pool)), pool6_(std::move(pool6)), ttl_(ttl) {}

  Task<Result<msg::Msg>> Handle(DNSContextPtr ctx, const msg::Msg& r) override {
    const msg::Question& q = r.Question[0];
    const std::string domain = QuestionDomain(q);
    // Skipped names are tested before the query type, so all their queries go on to the later
    // stages.
    if (skipper_ && skipper_->ShouldSkipped(domain)) {
      auto res = co_await next_->Handle(std::move(ctx), r);
      co_return res;
    }
    msg::RR rr;
    switch (q.Qtype) {
      case msg::TypeA:
        // With no pool for this family the reply is empty. Passing the query on would give the
        // client a real address for a name that is meant to have a fake one.
        if (!pool_) co_return handleMsgWithEmptyAnswer(r);
        rr = msg::RR::A(q.Name, ttl_, pool_->Lookup(domain));
        break;
      case msg::TypeAAAA:
        if (!pool6_) co_return handleMsgWithEmptyAnswer(r);
        rr = msg::RR::AAAA(q.Name, ttl_, pool6_->Lookup(domain));
        break;
      // These records can carry address hints, which would show the client real addresses, so they
      // get an empty reply.
      case msg::TypeSVCB:
      case msg::TypeHTTPS:
        co_return handleMsgWithEmptyAnswer(r);
      default: {
        auto res = co_await next_->Handle(std::move(ctx), r);
        co_return res;
      }
    }
    msg::Msg reply = r;
    // The reply starts as a copy of the request, so anything in its answer section is removed
    // first.
    reply.Answer.clear();
    reply.Answer.push_back(std::move(rr));
    ctx->SetType(std::string(context::kDNSTypeFakeIP));
    setMsgTTL(reply, ttl_);
    AnswerWithFlags(reply, r);
    co_return reply;
  }

 private:
  HandlerPtr next_;
  fakeip::SkipperPtr skipper_;
  fakeip::PoolPtr pool_, pool6_;
  uint32_t ttl_;
};

// Records which name each resolved address was asked for. Fake addresses are not recorded here,
// because the fake-address stage sits in front and replies without calling this one.
class MappingHandler final : public Handler {
 public:
  MappingHandler(HandlerPtr next, MappingCachePtr mapping) : next_(std::move(next)), mapping_(std::move(mapping)) {}

  Task<Result<msg::Msg>> Handle(DNSContextPtr ctx, const msg::Msg& r) override {
    const msg::Question& q = r.Question[0];
    if (!IsAddressOrCname(q)) {
      auto passed = co_await next_->Handle(std::move(ctx), r);
      co_return passed;
    }
    auto res = co_await next_->Handle(std::move(ctx), r);
    if (!res || !mapping_) co_return res;
    // The name asked for is stored, not the record's own name: if a.example is a CNAME to
    // b.example, the address maps to a.example.
    const std::string domain = QuestionDomain(q);
    const auto now = Clock::now();
    for (const auto& rr : res->Answer) {
      if (rr.Type != msg::TypeA && rr.Type != msg::TypeAAAA) continue;
      const auto* d = rr.As<msg::IPData>();
      if (!d || !IsGlobalUnicast(d->Ip)) continue;
      // A TTL of 0 is raised to 1 second, since the entry would otherwise expire the moment it is
      // stored.
      const auto ttl = std::chrono::seconds(std::max<uint32_t>(rr.Ttl, 1));
      mapping_->SetWithExpire(net::Unmap(d->Ip), domain, now + ttl);
    }
    co_return res;
  }

 private:
  HandlerPtr next_;
  MappingCachePtr mapping_;
};

class ResolverHandler final : public Handler {
 public:
  ResolverHandler(resolver::ResolverPtr r, bool ipv6) : resolver_(std::move(r)), ipv6_(ipv6) {}

  Task<Result<msg::Msg>> Handle(DNSContextPtr ctx, const msg::Msg& r) override {
    ctx->SetType(std::string(context::kDNSTypeRaw));
    const msg::Question& q = r.Question[0];
    // Checked before the resolver is used, so with IPv6 off an AAAA query gets an empty reply even
    // when there is no resolver.
    if (q.Qtype == msg::TypeAAAA && !ipv6_) co_return handleMsgWithEmptyAnswer(r);
    if (!resolver_) co_return Fail(resolver::ErrNoAddress);
    task::Context plain = *ctx;
    auto res = co_await resolver_->ExchangeContext(plain, r);
    if (!res) {
      log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), res.error().Message());
      co_return res;
    }
    // Kept across SetReply and put back after it, so an upstream NXDOMAIN (3) still reaches the
    // client as 3.
    const int rcode = res->Rcode;
    res->SetReply(r);
    res->Rcode = rcode;
    res->Authoritative = true;
    co_return res;
  }

 private:
  resolver::ResolverPtr resolver_;
  bool ipv6_;
};

}  // namespace

// Removes all trailing dots and keeps the case: "Example.test." becomes "Example.test", and the
// root "." becomes an empty string.
std::string QuestionDomain(const msg::Question& q) {
  std::string_view n = q.Name;
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return std::string(n);
}

bool IsGlobalUnicast(const net::IP& raw) {
  const net::IP ip = net::Unmap(raw);
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    const uint32_t v = ip.to_v4().to_uint();
    if (v == 0xFFFFFFFFu) return false;
    if ((v & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254/16
    return true;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_link_local() || v6.is_multicast_link_local()) return false;
  return true;
}

// Wraps from the back, so the first middleware in the list is the outermost and sees a query
// first: hosts and mapping around the resolver become hosts(mapping(resolver)). An empty list
// returns the last handler itself.
HandlerPtr compose(const std::vector<Middleware>& middlewares, HandlerPtr last) {
  HandlerPtr h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// The mapping may be null, as it is in Normal mode; the handler then answers without recording
// anything.
Middleware withHosts(MappingCachePtr mapping) {
  return [mapping](HandlerPtr next) -> HandlerPtr { return std::make_shared<HostsHandler>(std::move(next), mapping); };
}

Middleware withFakeIP(fakeip::SkipperPtr skipper, fakeip::PoolPtr pool, fakeip::PoolPtr pool6, uint32_t ttl) {
  return [=](HandlerPtr next) -> HandlerPtr {
    return std::make_shared<FakeIPHandler>(std::move(next), skipper, pool, pool6, ttl);
  };
}

Middleware withMapping(MappingCachePtr mapping) {
  return [mapping](HandlerPtr next) -> HandlerPtr { return std::make_shared<MappingHandler>(std::move(next), mapping); };
}

HandlerPtr withResolver(resolver::ResolverPtr r, bool ipv6) { return std::make_shared<ResolverHandler>(std::move(r), ipv6); }

HandlerPtr newHandler(resolver::ResolverPtr r, const ResolverEnhancerPtr& e) {
  std::vector<Middleware> mws;
  // Hosts go in first, so a hosts entry wins over a fake address for the same name.
  if (e->useHosts) mws.push_back(withHosts(e->mapping));
  if (e->mode == constant::DNSMode::FakeIP)
    mws.push_back(withFakeIP(e->fakeIPSkipper, e->fakeIPPool, e->fakeIPPool6, e->fakeIPTTL));
  if (e->mode != constant::DNSMode::Normal) mws.push_back(withMapping(e->mapping));
  return compose(mws, withResolver(std::move(r), e->ipv6));
}

}  // namespace nimbra::dns
