/*
 * Reaches a destination by asking an HTTP proxy for a CONNECT tunnel, over plain TCP or TLS.
 * NewHttp builds the TLS configuration when one is wanted and the adapter around it. DialContext
 * passes on two steps: a dial to the server, and StreamConnContext, which does the TLS handshake,
 * writes the head made by RequestHead and reads the response head. A 200 yields the connection as
 * the tunnel; other codes become errors.
 */
#include "adapter/outbound/http.h"

#include <openssl/evp.h>

#include "adapter/outbound/stream_dial.h"
#include "common/net/wrappers.h"

namespace nimbra::outbound {

void HttpOption::Describe(structure::Fields<HttpOption>& f) {
  DescribeServerKeys(f);
  f("UserName", &HttpOption::UserName, R"(proxy:"username,omitempty")");
  f("Password", &HttpOption::Password, R"(proxy:"password,omitempty")");
  f("TLS", &HttpOption::TLS, R"(proxy:"tls,omitempty")");
  f("SNI", &HttpOption::SNI, R"(proxy:"sni,omitempty")");
  DescribeServerTLSKeys(f);
  f("ClientFingerprint", &HttpOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  f("Headers", &HttpOption::Headers, R"(proxy:"headers,omitempty")");
}

std::string ServerAddr(const std::string& server, int port) { return net::JoinHostPort(server, std::to_string(port)); }

namespace {
// Four characters come out for every three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(size_t(n));
  return out;
}
}  // namespace

Result<std::shared_ptr<Http>> NewHttp(HttpOption o) {
  tls::ConfigPtr cfg;
  if (o.TLS) {
    NIMBRA_TRY(cfg, NewServerTLSConfig(o, o.SNI.empty() ? o.Server : o.SNI));
  }
  // The settings are read from o before the next line moves it away.
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Http);
  return std::make_shared<Http>(s, std::move(o), std::move(cfg));
}

Http::Http(const BaseSettings& s, HttpOption o, tls::ConfigPtr tls)
    : Base(s), tls_(std::move(tls)), option_(std::move(o)) {
  // Without TLS there is no hello to shape, so fp_ stays empty. The body reads option_, since o
  // has been moved from by now.
  if (tls_) fp_ = ClientFingerprint(option_.ClientFingerprint);
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

constant::ProxyInfo Http::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Task<Result<constant::ConnPtr>> Http::DialContext(task::Context ctx, const constant::Metadata& m) {
  ServerDial dial = [this](task::Context c) { return DialServer(std::move(c)); };
  // The step holds m by reference, so the caller's metadata must live until the dial has finished.
  StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) {
    return StreamConnContext(std::move(c), std::move(conn), m);
  };
  co_return co_await DialConnThen(std::move(ctx), *this, std::move(dial), std::move(step));
}

std::string Http::RequestHead(const std::string& target) const {
  std::map<std::string, std::string> h;
  h["Host"] = target;
  h["User-Agent"] = std::string(kConnectUserAgent);
  h["Proxy-Connection"] = "Keep-Alive";
  // A configured header replaces the default spelled the same way. The map then writes the lines
  // in the byte order of their names.
  for (const auto& [k, v] : option_.Headers) h[k] = v;
  // Set last, so the credentials win over a configured Proxy-Authorization; both parts must be
  // non-empty. User "a" with password "b" gives "Basic YTpi".
  if (!option_.UserName.empty() && !option_.Password.empty())
    h["Proxy-Authorization"] = "Basic " + Base64(option_.UserName + ":" + option_.Password);
  std::string out = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

namespace {

inline const ErrorKind ErrMalformedResponse{"malformed HTTP response"};

struct StatusLine {
  int code = 0;
  std::string status;  // "502 Bad Gateway"
};

// For "HTTP/1.1 502 Bad Gateway" the status is "502 Bad Gateway" and the code grows 5, 50, 502.
// The text is kept whole because it becomes the error for 5xx answers.
Result<StatusLine> ParseStatusLine(std::string_view head) {
  auto eol = head.find("\r\n");
  auto line = head.substr(0, eol);
  if (!line.starts_with("HTTP/1.")) return Fail(Error(ErrMalformedResponse).WithText(fmt::format("malformed HTTP response {:?}", std::string(line))));
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail(Error(ErrMalformedResponse));
  auto status = line.substr(sp + 1);
  if (status.size() < 3) return Fail(Error(ErrMalformedResponse));
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return Fail(Error(ErrMalformedResponse).WithText("malformed HTTP status code"));
    code = code * 10 + (status[i] - '0');
  }
  return StatusLine{code, std::string(status)};
}

}  // namespace

Task<Result<net::ConnPtr>> Http::StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m) {
  if (tls_) {
    auto t = co_await ServerTLSHandshake(ctx, c, tls_, addr_, fp_, true);
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  // A cancellation closes the connection; the handshake then reports the context's error.
  auto reg = ctx.AfterFunc([c] { (void)c->Close(); });
  auto target = m.RemoteAddress();
  auto head = RequestHead(target);
  auto w = co_await c->Write(net::AsBytes(head));
  // The context is asked before the write result: a cancellation closes the connection, and the
  // failed write it causes would otherwise hide the real reason.
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (!w) co_return Fail(w.error());

  // The response head, read in pieces; bytes past it belong to the tunnel.
  pool::Buffer buf(4096);
  buf.Reset();
  size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    if (buf.Free().empty()) co_return Fail(Error(ErrMalformedResponse).WithText("HTTP response head too long"));
    auto r = co_await c->Read(buf.Free());
    if (auto err = ctx.Err()) co_return Fail(*err);
    // The server closing before the blank line is a failure here, not a normal end of stream.
    if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
    buf.Extend(*r);
    // The search covers the whole buffer each time, so a blank line split between two reads is
    // still found.
    end = net::AsText(buf.Content()).find("\r\n\r\n");
  }
  // From here the context no longer closes the connection, which may outlive the dial as a tunnel.
  reg.Stop();
  auto text = net::AsText(buf.Content());
  // The two extra bytes keep the line end when no headers follow: in "HTTP/1.1 200 OK" plus a
  // blank line, end is 15 and 17 bytes are parsed.
  NIMBRA_CO_TRY(auto st, ParseStatusLine(text.substr(0, end + 2)));
  if (st.code == 200) {
    // Skips the four bytes of the blank line. What follows is already tunnel data and must go
    // along with the connection, or its reader would miss the start.
    auto rest = buf.Content().subspan(end + 4);
    if (rest.empty()) co_return c;
    co_return net::NewCachedConn(c, rest);
  }
  if (st.code == 407) co_return Fail(ErrHTTPNeedAuth);
  if (st.code == 405) co_return Fail(ErrHTTPMethodNotAllowed);
  if (st.code >= 500) co_return Fail(Error::New(st.status));
  co_return Failf("can not connect remote err code: {}", st.code);
}

}  // namespace nimbra::outbound
