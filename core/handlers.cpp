/*
 * Answers the desktop program's requests about proxies, delays, traffic, connections, providers
 * and files. A handler decodes the request, then either answers at once or passes the work to a
 * named task, the delay batch or a thread, which answers later through the request's callback.
 * Work that needs a steady view of the engine holds the state lock, which Unlocker gives back.
 * Lookups use the tunnel's current tables, and requests for one provider also need its name from
 * the last listing, kept in g_external. RegisterHandlers ties the method names to all this and has
 * to run before requests can be served.
 */
#include "core/handlers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy.h"
#include "common/batch/batch.h"
#include "common/json/json.h"
#include "common/json/parse.h"
#include "common/task/runtime.h"
#include "component/geodata/geodata.h"
#include "component/geodata/init.h"
#include "component/geodata/loader.h"
#include "component/mmdb/mmdb.h"
#include "component/resolver/resolver.h"
#include "component/resource/fetcher.h"
#include "component/updater/geo.h"
#include "config/provider_paths.h"
#include "config/proxies.h"
#include "constant/path.h"
#include "core/server.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace nimbra::core {

namespace {

namespace bj = boost::json;
namespace cp = constant::provider;
namespace fs = std::filesystem;

using Reply = std::function<void(std::string)>;

// The geolocation service asked through a proxy by "getProxyExitCountry".
constexpr std::string_view kExitCountryHost = "ip-api.com";
// In bytes. ProxyExitCountry uses it twice: as the cut for the body and as the bound for a
// response whose head does not end.
constexpr size_t kExitCountryBodyLimit = 65536;

// Gives the state lock back at the end of the scope, also when an exception leaves it. It does not
// take the lock itself, so it may be created only where the lock is already held, as a rule right
// after the co_await on Lock.
struct Unlocker {
  ~Unlocker() { GetStateLock().Unlock(); }
};


// --- parameter decoding ------------------------------------------------------

// The member of an object; keys are matched exactly first, then without
// regard to case, as the desktop program's encoder may spell them.
const bj::value* Member(const bj::object& o, std::string_view key) {
  // The result points into the object, so it is valid only as long as the object lives and is not
  // changed. Null means that neither way of matching found the key.
  if (auto* v = o.if_contains(key)) return v;
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    // If several keys differ only in case, the first one in the object's order wins.
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &kv.value();
  }
  return nullptr;
}

// Accepts only a JSON object at the top. Broken text gives the parser's message, and an array or a
// plain value gives an error in the same "json:" style, so callers can pass the message on as the
// answer.
Result<bj::object> DecodeObject(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = json::Parse(text, ec);
  if (ec) return Fail(Error::New(json::Message(ec)));
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into a parameter object", v.is_array() ? "array" : "value");
  return std::move(v.as_object());
}

// A missing key and an explicit null both give the fallback. A value of another type is an error
// and is not converted, so 5 does not become "5".
Result<std::string> TextMember(const bj::object& o, std::string_view key, std::string fallback = "") {
  auto* v = Member(o, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) return Failf("json: cannot unmarshal into field {} of type string", key);
  return std::string(v->get_string());
}

// An object whose values are all strings; absent keys read as "".
Result<std::map<std::string, std::string>> DecodeStrings(std::string_view text) {
  NIMBRA_TRY(auto o, DecodeObject(text));
  std::map<std::string, std::string> out;
  for (const auto& kv : o) {
    // A null is skipped, so StringOf later reads that key as "", the same as a key that was not
    // sent.
    if (kv.value().is_null()) continue;
    if (!kv.value().is_string())
      return Failf("json: cannot unmarshal into Go value of type map[string]string (key {})", std::string(kv.key()));
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return out;
}

// Uses find because the map is const and operator[] would insert the missing key.
std::string StringOf(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The parameters shared by the delay test and the exit country lookup. The timeout is in
// milliseconds, and 0 stands for a value that was not sent; the two users treat that 0
// differently.
struct TestDelayParams {
  std::string proxy_name;
  std::string test_url;
  int64_t timeout = 0;
};

// Nothing here has to be present: missing names stay "" and a missing timeout stays 0. Callers
// have to deal with these values, and with a negative timeout, which passes through unchanged.
Result<TestDelayParams> DecodeTestDelay(std::string_view text) {
  NIMBRA_TRY(auto o, DecodeObject(text));
  TestDelayParams p;
  NIMBRA_TRY(p.proxy_name, TextMember(o, "proxy-name"));
  NIMBRA_TRY(p.test_url, TextMember(o, "test-url"));
  if (auto* t = Member(o, "timeout"); t && !t->is_null()) {
    // The JSON parser uses the unsigned type for whole numbers above the int64 range. These become
    // INT64_MAX and are then cut to one day, 86400000 ms. A fraction such as 1.5 is refused.
    if (t->is_int64()) p.timeout = t->get_int64();
    else if (t->is_uint64()) p.timeout = INT64_MAX;
    else return Failf("json: cannot unmarshal into field timeout of type int64");
  }
  // Beyond a day the deadline arithmetic would overflow; nobody waits that long.
  p.timeout = std::min<int64_t>(p.timeout, 24 * 3600 * 1000);
  return p;
}

// --- proxies ---------------------------------------------------------------

bool IsGroup(constant::AdapterType t) {
  using T = constant::AdapterType;
  // The adapter types that count as groups. HandleGetProxies uses this to keep plain proxies out
  // of the "all" list.
  return t == T::Relay || t == T::Selector || t == T::Fallback || t == T::URLTest || t == T::LoadBalance;
}

// Null for an unknown name, and each caller turns that into its own answer: "Not found group", a
// delay of -1, or an empty country code.
constant::ProxyPtr FindProxy(const std::string& name) {
  auto all = tunnel::Default().AllProxies();
  auto it = all->find(name);
  return it == all->end() ? nullptr : it->second;
}

// Builds two parts under the state lock: "proxies", the JSON form of each proxy by name, and
// "all", the group names in the order of the configuration's name list.
Task<void> HandleGetProxies(RequestPtr req) {
  co_await GetStateLock().Lock();
  Unlocker unlock;
  auto names = config::GetProxyNameList();
  // The same table that name lookups (selection, delay tests) use, so the
  // list never shows a proxy other than the one a request would reach.
  auto all = tunnel::Default().AllProxies();
  bj::object proxies;
  proxies.reserve(all->size());
  for (const auto& [name, proxy] : *all) {
    auto j = proxy->MarshalJSON();
    // A proxy without a usable JSON form is left out, so that one bad entry does not cost the user
    // the whole list.
    if (!j) {
      log::Warnln("[API] proxy %s has no JSON form: %s", name, j.error().Message());
      continue;
    }
    boost::system::error_code ec;
    auto v = bj::parse(*j, ec);
    if (ec) continue;
    proxies[name] = std::move(v);
  }
  bj::array groups;
  bool has_global = false;
  if (names) {
    for (const auto& n : *names) {
      if (n == "GLOBAL") has_global = true;
      // A name from the configuration that the tunnel's table lacks is passed over, since a
      // request for it would find nothing.
      auto it = all->find(n);
      if (it != all->end() && IsGroup(it->second->Type())) groups.emplace_back(n);
    }
  }
  // GLOBAL goes first if the name list lacks it but the table has it. With the names A, G, where G
  // is a group and A is not, the result is GLOBAL, G. Without any name list it is GLOBAL alone.
  if (!has_global && all->contains("GLOBAL")) groups.insert(groups.begin(), bj::string("GLOBAL"));
  bj::object data;
  data["proxies"] = std::move(proxies);
  data["all"] = std::move(groups);
  req->Success(std::move(data));
}

// Starts with the state lock held and releases it at the end. It answers with "" on success and
// with a message otherwise. The parameters are taken by value because the coroutine outlives the
// call that starts it.
Task<void> ChangeProxy(std::string text, Reply reply) {
  Unlocker unlock;  // taken by the request task for this one
  auto o = DecodeObject(text);
  if (!o) {
    reply(o.error().Message());
    co_return;
  }
  auto* group_v = Member(*o, "group-name");
  auto* proxy_v = Member(*o, "proxy-name");
  // Throwing leaves through Unlocker, so the lock is given back, and the task wrapper set up in
  // HandleChangeProxy deals with the fault.
  if (!group_v || group_v->is_null() || !proxy_v || proxy_v->is_null())
    throw std::invalid_argument("changeProxy: group-name and proxy-name are required");
  if (!group_v->is_string() || !proxy_v->is_string()) {
    reply("json: cannot unmarshal into field of type string");
    co_return;
  }
  std::string group_name(group_v->get_string()), proxy_name(proxy_v->get_string());
  auto proxy = FindProxy(group_name);
  if (!proxy) {
    reply("Not found group");
    co_return;
  }
  auto adapter = proxy->Adapter();
  // Only a view of the adapter. `adapter` has to stay in scope beside it, as it keeps the object
  // alive across the co_await further down.
  auto* selectable = dynamic_cast<outboundgroup::SelectAble*>(adapter.get());
  if (!selectable) {
    reply("Group is not selectable");
    co_return;
  }
  // An empty name selects no member. It goes to ForceSet and is answered as a success, without the
  // lookup of a member that Set and SetAndTest are for.
  if (proxy_name.empty()) {
    selectable->ForceSet("");
    reply("");
    co_return;
  }
  Result<> r;
  // A fallback group also tests the chosen proxy, which takes time, so its call is awaited. The
  // state lock stays held meanwhile, so no other locked request sees the change half done.
  if (auto* fallback = dynamic_cast<outboundgroup::Fallback*>(adapter.get())) {
    r = co_await fallback->SetAndTest(proxy_name);
  } else {
    r = selectable->Set(proxy_name);
  }
  reply(r ? "" : r.error().Message());
}

// Takes the state lock here, before the task starts, so that a request handled later cannot get in
// between. ChangeProxy releases the lock, and an Unlocker in this function would release it a
// second time.
Task<void> HandleChangeProxy(RequestPtr req) {
  std::string text = req->DataText();
  co_await GetStateLock().Lock();
  auto reply = req->Callback();
  // The lambda is a plain function that copies its captures into the coroutine's parameters. If it
  // were a coroutine itself, its captures could be gone by the first resume.
  SafeGo(
      "changeProxy", [text, reply]() { return ChangeProxy(text, reply); }, reply);
}

// --- delay tests -------------------------------------------------------------

std::string DelayJson(std::string_view url, std::string_view name, int32_t value) {
  // One shape for all answers of the delay test, also the failed ones: url, name and value, with
  // -1 as the value when there is no delay to report.
  json::Writer w;
  w.BeginObject().Key("url").String(url).Key("name").String(name).Key("value").Int(value).EndObject();
  return w.Take();
}

// The configured default test address, or a built-in one while that is empty.
std::string CurrentTestURL() {
  std::string u = outboundgroup::DefaultTestURL();
  return u.empty() ? std::string("https://www.gstatic.com/generate_204") : u;
}

// Parameters that cannot be read get "" as the answer, since there is no proxy name to report. An
// unknown proxy gets a record with its name, an empty url and -1.
Task<void> TestDelay(std::string text, Reply reply) {
  auto p = DecodeTestDelay(text);
  if (!p) {
    reply("");
    co_return;
  }
  // A negative timeout is raised to 0. With 0 the deadline has passed at once, so a request
  // without a timeout can hardly succeed.
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(),
                                                  std::chrono::milliseconds(std::max<int64_t>(p->timeout, 0)));
  // Cancels the context on each way out, including an exception, so its timer does not wait for
  // the full timeout.
  struct End {
    task::CancelFunc c;
    ~End() { c(); }
  } end{cancel};
  auto proxy = FindProxy(p->proxy_name);
  if (!proxy) {
    reply(DelayJson("", p->proxy_name, -1));
    co_return;
  }
  std::string url = p->test_url.empty() ? CurrentTestURL() : p->test_url;
  auto r = co_await proxy->URLTest(ctx, url, utils::IntRanges<uint16_t>{});
  // The condition covers the whole "r && *r > 0" part. A failed test and a measured 0 both give
  // -1, while 120 stays 120.
  int32_t value = r && *r > 0 ? int32_t(*r) : -1;
  reply(DelayJson(url, p->proxy_name, value));
}

// The delay job catches its own faults: the answer names the proxy.
Task<Result<bool>> DelayJob(std::string text, Reply reply) {
  std::exception_ptr fault;
  try {
    co_await TestDelay(text, reply);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    LogPanic("asyncTestDelay", DescribeFault(fault));
    // The text is decoded again because the first result was local to TestDelay. If it cannot be
    // decoded here either, the name is left empty.
    auto p = DecodeTestDelay(text);
    reply(DelayJson("", p ? p->proxy_name : "", -1));
  }
  // The batch needs a result, but the real answer has already gone out through reply, so the value
  // says nothing about the test.
  co_return true;
}

// One batch for the whole program, built on first use and kept until exit. It runs at most 50
// delay tests at a time, so that testing a long proxy list does not open all connections at once.
batch::Batch<bool>& DelayBatch() {
  static auto b = batch::Batch<bool>::New(task::Workers().Next(), task::Context::Background(),
                                          {batch::WithConcurrencyNum(50), batch::WithLongLived()})
                      .first;
  return *b;
}

// Queues the job and returns without waiting, so a long row of tests does not hold up other
// requests. The request text is the job's key in the batch.
Task<void> HandleAsyncTestDelay(RequestPtr req) {
  std::string text = req->DataText();
  auto reply = req->Callback();
  DelayBatch().Go(task::Workers().Next(), text, [text, reply]() { return DelayJob(text, reply); });
  co_return;
}

// --- traffic and connections -----------------------------------------------

bool BoolData(const RequestPtr& req) {
  // Data of another type throws instead of being read as false, which would silently ask for the
  // other kind of figure.
  if (!req->data().is_bool()) throw std::invalid_argument("interface conversion: request data is not a bool");
  return req->data().get_bool();
}

// The pair holds upload first, while the text starts with download: {10, 20} becomes down 20, up
// 10. Swapping the two members would still compile, as both have the same type.
std::string TrafficJson(std::pair<int64_t, int64_t> up_down) {
  json::Writer w;
  w.BeginObject().Key("down").Int(up_down.second).Key("up").Int(up_down.first).EndObject();
  return w.Take();
}

Task<void> HandleGetTraffic(RequestPtr req) {
  // The answer is a JSON string that itself holds JSON text, not a nested object, so the receiver
  // has to parse it a second time.
  req->Success(bj::string(TrafficJson(statistic::DefaultManager().NowTraffic(BoolData(req)))));
  co_return;
}

Task<void> HandleGetTotalTraffic(RequestPtr req) {
  req->Success(bj::string(TrafficJson(statistic::DefaultManager().TotalTraffic(BoolData(req)))));
  co_return;
}

Task<void> HandleResetTraffic(RequestPtr req) {
  statistic::DefaultManager().ResetStatistic();
  req->Success(true);
  co_return;
}

Task<void> HandleGetConnections(RequestPtr req) {
  co_await GetStateLock().Lock();
  Unlocker unlock;
  std::string text;
  // If the snapshot cannot be written, the fault is logged and the request is still answered, with
  // an empty text.
  try {
    text = statistic::DefaultManager().Snapshot().MarshalJSON();
  } catch (const std::exception& e) {
    log::Errorln("Error: %s", std::string(e.what()));
  }
  req->Success(bj::string(text));
}

Task<void> HandleCloseConnections(RequestPtr req) {
  co_await GetStateLock().Lock();
  Unlocker unlock;
  // Returning true keeps the walk going. The result of Close is ignored, so a connection that
  // fails to close does not stop the others from being closed.
  statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  req->Success(true);
}

// Answers true if a connection with this id was found and false if not, for example because it
// ended by itself in the meantime. The result of Close does not enter into the answer.
Task<void> HandleCloseConnection(RequestPtr req) {
  std::string id = req->DataText();
  co_await GetStateLock().Lock();
  Unlocker unlock;
  auto t = statistic::DefaultManager().Get(id);
  if (t) (void)t->Close();
  req->Success(t != nullptr);
}

Task<void> HandleResetConnections(RequestPtr req) {
  co_await GetStateLock().Lock();
  Unlocker unlock;
  resolver::ResetConnection();
  req->Success(true);
}

// --- external providers ------------------------------------------------------

// The names of the last provider listing. Only names are kept: every request
// acts on the provider that the running configuration has under that name,
// never on one of an earlier profile (which would also be kept alive here).
std::atomic<std::shared_ptr<const std::set<std::string>>> g_external{std::make_shared<std::set<std::string>>()};

// The running configuration's provider of that name, as the listing sees it:
// a rule provider hides a proxy provider of the same name; compatible
// providers are not external.
std::shared_ptr<cp::Provider> CurrentProvider(const std::string& name) {
  // Both lookups use one snapshot, so they cannot see tables of two different configurations.
  auto snap = tunnel::Default().Snapshot();
  if (auto it = snap->rule_providers->find(name); it != snap->rule_providers->end()) {
    // A compatible rule provider does not hide anything: the search goes on to the proxy providers
    // under the same name.
    if (it->second->VehicleType() != cp::VehicleType::Compatible) return it->second;
  }
  if (auto it = snap->providers->find(name); it != snap->providers->end()) {
    if (it->second->VehicleType() != cp::VehicleType::Compatible) return it->second;
  }
  return nullptr;
}

// Needs two things: the name was in the last listing, and the running configuration still has it.
// Before the first listing the set is empty, so every name gives null.
std::shared_ptr<cp::Provider> ListedProvider(const std::string& name) {
  auto listed = g_external.load();
  if (!listed->contains(name)) return nullptr;
  return CurrentProvider(name);
}

inline const ErrorKind ErrNotExternal{"not external provider"};
inline const ErrorKind ErrProviderNotExist{"external provider is not exist"};

using config::FetcherOf;

std::string UpdateAtText(resource::SysTime t) {
  // Never loaded: the zero time of year 1, as the desktop program expects.
  if (t == resource::SysTime{}) return "0001-01-01T00:00:00Z";
  return json::FormatTime(t);
}

// The name is kept beside the finished text so that the records can be sorted without parsing them
// again.
struct ExternalRecord {
  std::string name;
  std::string json;
};

// Builds the record sent to the desktop program. A provider without a fetcher has no path or load
// time to report, so it gives an error, which the list handler uses to leave it out.
Result<ExternalRecord> ToExternalProvider(cp::Provider& p) {
  auto* f = FetcherOf(p);
  if (!f) return Fail(ErrNotExternal);
  bool is_rule = p.Type() == cp::ProviderType::Rule;
  // The time before the count: a load sets its content first, so a count of
  // content still being parsed never comes with the time of its load.
  const resource::SysTime updated = f->UpdatedAt();
  // The casts are to references, so a provider whose Type does not match its class throws here
  // instead of giving a wrong count.
  int64_t count = is_rule ? dynamic_cast<cp::RuleProvider&>(p).Count() : dynamic_cast<cp::ProxyProvider&>(p).Count();
  std::optional<provider::SubscriptionInfo> sub;
  // Subscription figures exist for proxy providers alone. A rule provider, or one without figures,
  // is written with null under the same key, so the key is always present.
  if (!is_rule) {
    if (auto* h = dynamic_cast<provider::ProviderHandle*>(&p)) sub = h->GetSubscriptionInfo();
  }
  json::Writer w;
  w.BeginObject();
  w.Key("name").String(f->Name());
  w.Key("type").String(is_rule ? "Rule" : "Proxy");
  w.Key("vehicle-type").String(cp::ToString(f->VehicleType()));
  w.Key("count").Int(count);
  w.Key("path").String(f->Vehicle()->Path());
  w.Key("update-at").String(UpdateAtText(updated));
  w.Key("subscription-info");
  if (sub) w.Raw(provider::ToJson(*sub));
  else w.Null();
  w.EndObject();
  return ExternalRecord{f->Name(), w.Take()};
}

Task<void> HandleGetExternalProviders(RequestPtr req) {
  co_await GetStateLock().Lock();
  Unlocker unlock;
  auto snap = tunnel::Default().Snapshot();
  std::map<std::string, std::shared_ptr<cp::Provider>> table;
  for (const auto& [name, p] : *snap->providers)
    if (p->VehicleType() != cp::VehicleType::Compatible) table[name] = p;
  // The rule providers come second and overwrite a proxy provider of the same name, which matches
  // the order of search in CurrentProvider.
  for (const auto& [name, p] : *snap->rule_providers)
    if (p->VehicleType() != cp::VehicleType::Compatible) table[name] = p;
  auto names = std::make_shared<std::set<std::string>>();
  for (const auto& [name, p] : table) names->insert(name);
  // The set is replaced as a whole and not edited, so a reader on another thread holds either the
  // old or the new one. It is stored before the records are built and includes names that get no
  // record.
  g_external.store(std::move(names));
  std::vector<ExternalRecord> records;
  for (const auto& [name, p] : table) {
    auto r = ToExternalProvider(*p);
    if (r) records.push_back(std::move(*r));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const ExternalRecord& a, const ExternalRecord& b) { return a.name < b.name; });
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i].json;
  out += "]";
  req->Success(bj::string(out));
}

// Answers with an empty text for a name that is not listed, no longer configured or without a
// fetcher.
Task<void> HandleGetExternalProvider(RequestPtr req) {
  std::string name = req->DataText();
  co_await GetStateLock().Lock();
  Unlocker unlock;
  std::string out;
  if (auto p = ListedProvider(name)) {
    if (auto r = ToExternalProvider(*p)) out = std::move(r->json);
  }
  req->Success(bj::string(out));
}

// Runs without the state lock, so a slow download does not block other requests. The local pointer
// keeps the provider alive even if a new profile replaces it during the update.
Task<void> UpdateExternalProvider(std::string name, Reply reply) {
  auto p = ListedProvider(name);
  if (!p) {
    reply(std::string(ErrProviderNotExist.text));
    co_return;
  }
  auto r = co_await p->Update();
  reply(r ? "" : r.error().Message());
}

// The name is read from the request before the task starts, and the task gets copies, because the
// handler returns at once.
Task<void> HandleUpdateExternalProvider(RequestPtr req) {
  std::string name = req->DataText();
  auto reply = req->Callback();
  SafeGo(
      "updateExternalProvider", [name, reply]() { return UpdateExternalProvider(name, reply); }, reply);
  co_return;
}

// Feeds content sent by the desktop program into a provider in place of a download. Unlike the
// update above it holds the state lock to the end, so the configuration cannot change while the
// content goes in.
Task<void> SideLoadExternalProvider(std::string name, std::string data, Reply reply) {
  co_await GetStateLock().Lock();
  Unlocker unlock;
  auto p = ListedProvider(name);
  if (!p) {
    reply(std::string(ErrProviderNotExist.text));
    co_return;
  }
  auto* f = FetcherOf(*p);
  if (!f) {
    reply(std::string(ErrNotExternal.text));
    co_return;
  }
  // `f` belongs to the provider, so `p` has to stay in scope until the update is finished.
  auto r = co_await f->SideUpdate(std::move(data));
  reply(r ? "" : r.error().Message());
}

Task<void> HandleSideLoadExternalProvider(RequestPtr req) {
  auto params = DecodeStrings(req->DataText());
  if (!params) {
    // A decoding error is sent as the ordinary answer text, the same way the task reports its own
    // errors, so the caller has one place to look.
    req->Success(bj::string(params.error().Message()));
    co_return;
  }
  // A missing key reads as "". An empty provider name then ends in the task's "not exist" answer,
  // unless the listing holds such a name.
  std::string name = StringOf(*params, "providerName"), data = StringOf(*params, "data");
  auto reply = req->Callback();
  SafeGo(
      "sideLoadExternalProvider", [name, data, reply]() { return SideLoadExternalProvider(name, data, reply); },
      reply);
}

// --- blocking work -------------------------------------------------------------

// Downloads and file-tree removals may block: they run on a thread of their
// own, which catches its faults like a named task and answers through reply.
void RunBlocking(std::string name, std::function<std::string()> body, Reply reply) {
  // The thread is detached, so it must own all it uses; name, body and reply are moved into it.
  std::thread([name = std::move(name), body = std::move(body), reply = std::move(reply)] {
    std::string answer;
    // An exception that leaves a thread's function ends the whole program, so both the body and
    // the reply have a catch of their own. A fault in the body still produces an answer.
    try {
      answer = body();
    } catch (...) {
      std::string what = DescribeFault(std::current_exception());
      LogPanic(name, what);
      answer = "internal panic: " + what;
    }
    try {
      reply(answer);
    } catch (...) {
      LogPanic(name + " (onPanic)", DescribeFault(std::current_exception()));
    }
  }).detach();
}

// --- data files --------------------------------------------------------------

Task<void> HandleUpdateGeoData(RequestPtr req) {
  auto params = DecodeStrings(req->DataText());
  if (!params) {
    req->Success(bj::string(params.error().Message()));
    co_return;
  }
  // The type and the name are copied out here, as the decoded map is gone when the thread runs.
  std::string type = StringOf(*params, "geo-type"), name = StringOf(*params, "geo-name");
  RunBlocking(
      "updateGeoData",
      [type, name]() -> std::string {
        // The path is resolved and checked before any download starts, and a refused path is
        // answered with the error text.
        auto& paths = constant::Paths();
        std::string path = paths.Resolve(name);
        if (!paths.IsSafePath(path)) return paths.ErrNotSafePath(path).Message();
        return updater::UpdateGeoFile(type, path);
      },
      req->Callback());
}

// --- utilities -----------------------------------------------------------------

Task<void> GetMemory(Reply reply) {
  // The figure is sent as decimal text, like the other answers of this kind.
  reply(std::to_string(statistic::DefaultManager().Memory()));
  co_return;
}

Task<void> HandleGetMemory(RequestPtr req) {
  auto reply = req->Callback();
  // On a fault the answer is "" and not the fault's description, so the caller does not take an
  // error message for a number.
  SafeGo("getMemory", [reply]() { return GetMemory(reply); }, [reply](std::string) { reply(""); });
  co_return;
}

Task<void> GetCountryCode(std::string text, Reply reply) {
  co_await GetStateLock().Lock();
  Unlocker unlock;
  // Text that is no IP address gives an empty code and not an error.
  auto ip = net::ParseIP(text);
  std::string code;
  if (ip) {
    // A database that cannot be opened gives a reader that knows nothing.
    auto codes = mmdb::IPInstance()->LookupCode(*ip);
    // The database may know several codes for one address, and the first is taken.
    if (!codes.empty()) code = codes.front();
  }
  reply(code);
}

// Answers "" on a fault as well, so the caller sees one kind of unknown and no error text in place
// of a country.
Task<void> HandleGetCountryCode(RequestPtr req) {
  std::string text = req->DataText();
  auto reply = req->Callback();
  SafeGo("getCountryCode", [text, reply]() { return GetCountryCode(text, reply); }, [reply](std::string) { reply(""); });
  co_return;
}

// The body of an HTTP/1.1 response held in `raw` (head included), cut at
// `limit` bytes; none while the response is incomplete and the stream goes on.
struct HttpBody {
  // While this is false the body may hold a first part or nothing, and more data has to be read.
  // It is set to true when the stream has ended, even if the body came out short.
  bool complete = false;
  std::string body;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // can have for bytes above 127.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Works on the whole response each time and keeps no state, so the caller can append what it read
// and call again. Until the blank line after the head has arrived, the result is incomplete,
// whatever eof says.
HttpBody ParseHttpResponse(const std::string& raw, bool eof, size_t limit) {
  HttpBody out;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  // The head is lowered once so that header names match in any spelling. The blank line is not
  // part of it, so the last header has no line break after it.
  std::string head = Lower(std::string_view(raw).substr(0, head_end));
  std::string_view rest = std::string_view(raw).substr(head_end + 4);
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    // The line break in front ties the match to the start of a line: "content-length" does not
    // match inside "x-content-length". The status line comes first, so each header has a line
    // break before it.
    std::string key = "\r\n" + std::string(name) + ":";
    auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    auto start = at + key.size();
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
  };
  // Chunked coding is looked at first, and a Content-Length in the same response is then ignored,
  // as HTTP/1.1 demands.
  if (auto te = header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    std::string body;
    size_t pos = 0;
    for (;;) {
      auto line_end = rest.find("\r\n", pos);
      if (line_end == std::string_view::npos) break;
      size_t size = 0;
      auto sz = rest.substr(pos, line_end - pos);
      // The size is hexadecimal, and the parser stops at the first other character, so an
      // extension does no harm: "1a;x" gives 26.
      auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), size, 16);
      if (ec != std::errc()) break;
      (void)p;
      // The zero chunk marks the end of the body. Trailer lines after it are not waited for.
      if (size == 0) {
        out.complete = true;
        break;
      }
      size_t data = line_end + 2;
      if (rest.size() < data + size) {
        // The chunk has not fully arrived. Its first part is kept, so that a stream ending here
        // still gives what was received.
        body.append(rest.substr(data));
        break;
      }
      body.append(rest.substr(data, size));
      // The 2 skips the line break after the chunk's data. For "4\r\nWiki\r\n" the data starts at
      // 3 and the next size line at 9. If that lies past the end, the find above simply fails and
      // the loop stops.
      pos = data + size + 2;
      if (body.size() >= limit) {
        out.complete = true;
        break;
      }
    }
    out.body = body.substr(0, limit);
    // Three ways to be complete: the zero chunk was seen, the stream has ended, or the limit is
    // reached.
    out.complete = out.complete || eof || out.body.size() >= limit;
    return out;
  }
  // Without a usable Content-Length the body runs to the limit or to the end of the stream. With
  // the 65536 limit, a length of 200 gives 200 and a length of 100000 gives 65536.
  size_t want = limit;
  if (auto cl = header("content-length")) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    (void)p;
    if (ec == std::errc()) want = std::min(n, limit);
  }
  out.body = std::string(rest.substr(0, std::min(rest.size(), want)));
  // With a length of 0 this is true as soon as the head is there.
  out.complete = eof || out.body.size() >= want;
  return out;
}

// Asks a geolocation service through the given proxy and returns the country code of the address
// that the service sees. Each failure on the way, from the parameters to the JSON, ends in an
// empty string.
Task<std::string> ProxyExitCountry(std::string text) {
  auto p = DecodeTestDelay(text);
  if (!p) co_return "";
  // Here a missing or negative timeout means 5 seconds, unlike in TestDelay, where it leaves no
  // time at all.
  auto limit = std::chrono::milliseconds(p->timeout > 0 ? p->timeout : 5000);
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), limit);
  struct End {
    task::CancelFunc c;
    ~End() { c(); }
  } end{cancel};
  auto proxy = FindProxy(p->proxy_name);
  if (!proxy) co_return "";
  // Marks the connection as the program's own. The address carries port 80, so the exchange is
  // plain HTTP and needs no TLS step.
  constant::Metadata m;
  m.Type = constant::Type::INNER;
  if (!m.SetRemoteAddress(fmt::format("{}:80", kExitCountryHost))) co_return "";
  auto dialed = co_await proxy->DialContext(ctx, m);
  if (!dialed) co_return "";
  constant::ConnPtr conn = *dialed;
  // Closes the connection on each return below. It is declared after the cancel guard and so runs
  // before it.
  struct Close {
    constant::ConnPtr c;
    ~Close() { (void)c->Close(); }
  } close{conn};
  // The whole exchange keeps to the same limit; the context closes the
  // connection should it end first.
  (void)conn->SetDeadline(net::Clock::now() + limit);
  // The connection is captured by value, so the callback has a valid object whenever it runs.
  auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });
  // "identity" asks for an uncompressed body, since nothing here unpacks one. "Connection: close"
  // makes the server end the stream, which marks the end of a body without a length.
  std::string request = fmt::format(
      "GET /json HTTP/1.1\r\nHost: {}\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: identity\r\n"
      "Connection: close\r\n\r\n",
      kExitCountryHost);
  auto w = co_await conn->Write(net::AsBytes(request));
  if (!w) co_return "";
  std::string raw;
  std::vector<std::byte> buf(4096);
  HttpBody body;
  for (;;) {
    auto r = co_await conn->Read(buf);
    // A read error, such as a passed deadline, is treated like the end of the stream. A body cut
    // short by it then fails in the JSON parser and gives "".
    bool eof = !r;
    if (r) raw.append(reinterpret_cast<const char*>(buf.data()), *r);
    body = ParseHttpResponse(raw, eof, kExitCountryBodyLimit);
    if (body.complete) break;
    // Reached when the stream ended before the head was complete.
    if (eof) co_return "";
    // The head itself is bounded too.
    if (raw.find("\r\n\r\n") == std::string::npos && raw.size() > kExitCountryBodyLimit) co_return "";
  }
  boost::system::error_code ec;
  auto v = json::Parse(body.body, ec);
  if (ec || !v.is_object()) co_return "";
  // The key is matched exactly here, and a code that is not a string counts as none.
  auto* code = v.as_object().if_contains("countryCode");
  co_return code && code->is_string() ? std::string(code->get_string()) : std::string();
}

Task<void> GetProxyExitCountry(std::string text, Reply reply) {
  auto code = co_await ProxyExitCountry(text);
  reply(code);
}

// The lookup can take seconds, so it runs as a task of its own and does not hold the state lock. A
// fault is answered with "", like a lookup that failed.
Task<void> HandleGetProxyExitCountry(RequestPtr req) {
  std::string text = req->DataText();
  auto reply = req->Callback();
  SafeGo(
      "getProxyExitCountry", [text, reply]() { return GetProxyExitCountry(text, reply); },
      [reply](std::string) { reply(""); });
  co_return;
}

// The canonical form of p, following every symbolic link that exists.
std::string Canonical(const std::string& p) {
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist. On an error the path is
  // tidied as text only, so links in it stay unresolved.
  auto c = fs::weakly_canonical(p, ec);
  return ec ? constant::CleanPath(p) : constant::CleanPath(c.string());
}

// Runs on a thread of its own through RunBlocking. An empty result means that the path is gone,
// also when it was not there to begin with; other results are messages for the user.
std::string DeleteFile(const std::string& received) {
  auto& paths = constant::Paths();
  std::string path = paths.Resolve(received);
  if (!paths.IsSafePath(path)) return paths.ErrNotSafePath(received).Message();
  // The home directory and the safe roots themselves are never removed: the
  // check above admits them, and a "" or "." would otherwise wipe the home.
  std::string target = Canonical(path);
  std::vector<std::string> roots = paths.SafePaths();
  // The file system root is added to the list, so it is refused even if it is not among the
  // configured roots.
  roots.push_back("/");
  for (const auto& root : roots) {
    // Both sides are in canonical form, so a root is recognised through ".." or a symbolic link
    // too. Something inside a root is not equal to it and may be removed.
    if (!root.empty() && target == Canonical(root))
      return fmt::format("refusing to delete the home directory or a safe root: {}", received);
  }
  std::error_code ec;
  // Looks at the link itself and does not follow it. A link to a directory therefore takes the
  // plain remove below: the link goes and the directory's content stays.
  auto st = fs::symlink_status(path, ec);
  if (ec) {
    // A path that is already missing counts as deleted, so repeating a request does no harm. Other
    // errors, such as a lack of permission, are reported.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return "";
    return fmt::format("stat {}: {}", path, ec.message());
  }
  if (!fs::exists(st)) return "";
  if (fs::is_directory(st)) fs::remove_all(path, ec);
  else fs::remove(path, ec);
  // Covers both forms of removal. remove_all may have deleted part of a tree before it failed, so
  // an error does not mean that nothing was changed.
  return ec ? fmt::format("remove {}: {}", path, ec.message()) : std::string();
}

Task<void> HandleDelFile(RequestPtr req) {
  std::string path = req->DataText();
  RunBlocking(
      "deleteFile", [path]() { return DeleteFile(path); }, req->Callback());
  co_return;
}

}  // namespace

// The strings below are the method names the desktop program sends, so renaming one breaks its
// requests, while the functions behind them can be renamed freely.
void RegisterHandlers() {
  // Every URL delay test, whoever started it, is pushed as "delay".
  adapter::SetDelayResultHook([](const std::string& url, const std::string& name, uint16_t delay) {
    // The members and the -1 for a delay of 0 match what DelayJson writes, so the receiver can
    // treat a pushed result and an answered one alike.
    bj::object d;
    d["url"] = url;
    d["name"] = name;
    d["value"] = delay == 0 ? -1 : int32_t(delay);
    SendMessage("delay", std::move(d));
  });
  RegisterMethod("getProxies", HandleGetProxies);
  RegisterMethod("changeProxy", HandleChangeProxy);
  RegisterMethod("asyncTestDelay", HandleAsyncTestDelay);
  RegisterMethod("getTraffic", HandleGetTraffic);
  RegisterMethod("getTotalTraffic", HandleGetTotalTraffic);
  RegisterMethod("resetTraffic", HandleResetTraffic);
  RegisterMethod("getConnections", HandleGetConnections);
  RegisterMethod("closeConnections", HandleCloseConnections);
  RegisterMethod("closeConnection", HandleCloseConnection);
  RegisterMethod("resetConnections", HandleResetConnections);
  RegisterMethod("getExternalProviders", HandleGetExternalProviders);
  RegisterMethod("getExternalProvider", HandleGetExternalProvider);
  RegisterMethod("updateExternalProvider", HandleUpdateExternalProvider);
  RegisterMethod("sideLoadExternalProvider", HandleSideLoadExternalProvider);
  RegisterMethod("updateGeoData", HandleUpdateGeoData);
  RegisterMethod("getMemory", HandleGetMemory);
  RegisterMethod("getCountryCode", HandleGetCountryCode);
  RegisterMethod("getProxyExitCountry", HandleGetProxyExitCountry);
  RegisterMethod("deleteFile", HandleDelFile);
}

}  // namespace nimbra::core
