/*
 * Implements errors as shared, read-only trees of nodes made by MakeNode. Wrap, WithText, As and
 * Join put a new node on top and keep the old ones as its causes, so copying an Error copies just
 * a pointer. Is and Errno both search that tree through FindNode, which is how an identity or a
 * system number survives later wrapping.
 */
#include "common/errors/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nimbra {

// A leaf has no causes, a wrapped error one, a joined error several. kind is null and err_no 0
// where the node has none of its own.
struct Error::Node {
  std::string text;
  const ErrorKind* kind = nullptr;
  int err_no = 0;
  std::vector<std::shared_ptr<const Node>> causes;
};

namespace {
// Message returns a reference, so an Error without a node, such as one moved from, needs a string
// that outlives the call.
const std::string kEmpty;

std::shared_ptr<const Error::Node> MakeNode(std::string text, const ErrorKind* kind, int err_no,
                                            std::vector<std::shared_ptr<const Error::Node>> causes) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->kind = kind;
  n->err_no = err_no;
  n->causes = std::move(causes);
  return n;
}

// Go-style texts of the commonest socket errors; strerror's capitalised texts
// otherwise.
std::string ErrnoText(int e) {
  switch (e) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ETIMEDOUT: return "i/o timeout";
    case EPIPE: return "broken pipe";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EADDRINUSE: return "address already in use";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    default: {
      std::string s = std::strerror(e);
      if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
      return s;
    }
  }
}

const ErrorKind* KindOfErrno(int e) {
  switch (e) {
    case ETIMEDOUT: return &ErrTimeout;
    case ECANCELED: return &ErrCanceled;
    case EBADF: return &ErrClosed;
    default: return nullptr;
  }
}
}  // namespace

// Even this error gets a node, so Empty() is false for it and Join counts it as a member.
Error::Error() : node_(MakeNode({}, nullptr, 0, {})) {}
Error::Error(const ErrorKind& kind) : node_(MakeNode(std::string(kind.text), &kind, 0, {})) {}
Error::Error(const ErrorKind& kind, std::string text) : node_(MakeNode(std::move(text), &kind, 0, {})) {}

Error Error::New(std::string text) { return Error(MakeNode(std::move(text), nullptr, 0, {})); }

Error Error::FromErrno(int err, std::string_view context) {
  std::string text = ErrnoText(err);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return Error(MakeNode(std::move(text), KindOfErrno(err), err, {}));
}

Error Error::FromCode(const std::error_code& ec, std::string_view context) {
  // On POSIX both categories hold errno values. Errors of other categories keep only their text,
  // and Errno() gives 0 for them.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return FromErrno(ec.value(), context);
  std::string text = ec.message();
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return Error(MakeNode(std::move(text), nullptr, 0, {}));
}

Error Error::Wrap(std::string_view context) const {
  if (context.empty()) return *this;
  return Error(MakeNode(fmt::format("{}: {}", context, Message()), nullptr, 0, {node_}));
}

Error Error::WithText(std::string text) const { return Error(MakeNode(std::move(text), nullptr, 0, {node_})); }

Error Error::As(const ErrorKind& kind) const { return Error(MakeNode(Message(), &kind, 0, {node_})); }

Error Error::Join(const std::vector<Error>& errs) {
  std::string text;
  std::vector<std::shared_ptr<const Node>> causes;
  for (const auto& e : errs) {
    if (!e.node_) continue;
    // Tests causes, not text: a first member with an empty text is still followed by its line
    // break.
    if (!causes.empty()) text += '\n';
    text += e.Message();
    causes.push_back(e.node_);
  }
  // A single member comes back as its own node, still equal to the original.
  if (causes.size() == 1) return Error(causes.front());
  return Error(MakeNode(std::move(text), nullptr, 0, std::move(causes)));
}

const std::string& Error::Message() const { return node_ ? node_->text : kEmpty; }

namespace {

// The first node, depth first, that `hit` accepts. Most errors are a line of
// single causes, walked without a stack: Is sits on hot paths (every read's
// end is asked whether it was EOF) and must not allocate there.
template <typename Hit>
const Error::Node* FindNode(const Error::Node* n, Hit hit) {
  while (n) {
    if (hit(*n)) return n;
    // A leaf or a join ends the walk. That node has been tested by then, so only its causes go on
    // the stack.
    if (n->causes.size() != 1) break;
    n = n->causes.front().get();
  }
  if (!n || n->causes.empty()) return nullptr;
  std::vector<const Error::Node*> stack;
  for (const auto& c : n->causes) stack.push_back(c.get());
  while (!stack.empty()) {
    // The last cause pushed is visited first: for a Join of ECONNRESET and EPIPE, in that order,
    // Errno() gives EPIPE.
    const Error::Node* m = stack.back();
    stack.pop_back();
    if (hit(*m)) return m;
    for (const auto& c : m->causes) stack.push_back(c.get());
  }
  return nullptr;
}

}  // namespace

bool Error::Is(const ErrorKind& kind) const {
  return FindNode(node_.get(), [&](const Node& n) { return n.kind == &kind; }) != nullptr;
}

int Error::Errno() const {
  const Node* n = FindNode(node_.get(), [](const Node& m) { return m.err_no != 0; });
  return n ? n->err_no : 0;
}

void Fatal(std::string_view message) {
  // A string_view need not end in a zero byte, so the length is passed along.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace nimbra
