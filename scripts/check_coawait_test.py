#!/usr/bin/env python3
"""Cases of scripts/check-coawait.py: what it must flag and what it must leave.

    scripts/check_coawait_test.py        (CTest tree_coawait_cases)
"""
import importlib.util
import os
import unittest

_spec = importlib.util.spec_from_file_location(
    "check_coawait", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-coawait.py"))
check = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check)

# Declarations every case sees, as a header of the tree would give them.
HEADER = """
namespace nimbra::bridge {
struct InboundMetadata {
  std::string type;
  std::string user;
  Socksaddr source;
};
struct Plain {  // nothing to destroy
  int port = 0;
  bool udp = false;
  Kind kind;
};
enum class Kind { a, b };
struct Owner {  // a constructor of its own: not an aggregate
  Owner(std::string s);
  std::string s;
};
struct Nested {  // destroys through a member aggregate
  InboundMetadata meta;
};
struct Options {
  std::vector<int> v;
};
Task<Result<>> Serve(task::Context ctx, const InboundMetadata& m, int n = 0);
Task<Result<>> Take(net::ConstBytes b);
class Session {
 public:
  static Task<Result<>> Server(Conn c, Options o);
};
}  // namespace nimbra::bridge
namespace nimbra::other {
struct Options {  // the same name, nothing to destroy
  int n;
};
Task<Result<>> Run(const Options& o);
class Session {
 public:
  static Task<Result<>> Server(Conn c, int n);
};
}  // namespace nimbra::other
"""

# (name, body inside a coroutine of namespace nimbra::bridge, forms expected)
CASES = [
    ("aggregate temporary in the operand", 'co_await h->Serve(ctx, InboundMetadata{"x", {}, {}});', ["aggregate"]),
    ("qualified aggregate temporary", 'auto r = co_await Serve(ctx, bridge::InboundMetadata{"x"});', ["aggregate"]),
    ("empty braces of an aggregate", "co_await Serve(ctx, Options{});", ["aggregate"]),
    ("aggregate that destroys through a member", "co_await Serve(ctx, Nested{});", ["aggregate"]),
    ("bare braced argument of an aggregate parameter", 'co_await Serve(ctx, {"x", {}, {}});', ["aggregate"]),
    ("temporary elsewhere in the awaiting statement", 'auto r = Use(InboundMetadata{"x"}, co_await Take({}));', ["aggregate"]),
    ("braced argument of a qualified call, seen from its namespace", "co_await Session::Server(c, {});", ["aggregate"]),
    ("the same call in the other namespace", "co_await other::Session::Server(c, {});", []),
    ("named first, then awaited", 'InboundMetadata m{"x", {}, {}};\n  co_await Serve(ctx, m);', []),
    ("aggregate with nothing to destroy", "co_await Serve2(ctx, Plain{1, true});", []),
    ("class with a constructor", 'co_await Serve2(ctx, Owner{"x"});', []),
    ("braces of a span parameter", "co_await Take({});", []),
    ("same name in another namespace", "co_await other::Run(other::Options{});", []),
    ("aggregate in a statement without co_await", 'auto m = Make(InboundMetadata{"x"});', []),
    ("aggregate inside a lambda body awaited whole", 'co_await Run([](int) { return InboundMetadata{"x"}; });', []),
    ("lambda copying a capture", "co_await Take(Wrap([opts](int n) { return n; }));", ["lambda"]),
    ("lambda copying everything", "co_await Take(Wrap([=](int n) { return n; }));", ["lambda"]),
    ("lambda with an init capture", "co_await Take(Wrap([p = std::move(q)] { return p; }));", ["lambda"]),
    ("lambda by reference and this", "co_await Take(Wrap([&out, this](int n) { return n; }));", []),
    ("subscript is no lambda", "co_await Take(v[i]);", []),
    ("?: with a call arm", "co_await Resolve(ctx, r ? r : Default());", ["ternary"]),
    ("?: with a braced arm", "co_await Test(ctx, r ? *r : Ranges{});", ["ternary"]),
    ("?: of a value and a literal", "co_await Send(ok ? p.status : 200);", ["ternary"]),
    ("?: of two literals", 'co_await Send(ok ? 1 : 2, ok ? "a" : "b");', []),
    ("?: of two named values", "co_await Dial(ctx, addr.empty() ? addr_ : addr);", []),
    ("?: of two addresses", "co_await Hello(*c, name.empty() ? nullptr : &user);", []),
    ("?: after the await, another statement", "co_await Take({});\n  auto x = ok ? Default() : r;", []),
]


def run(body):
    source = HEADER + "namespace nimbra::bridge {\nTask<void> Case() {\n  " + body + "\n}\n}\n"
    hits = check.check_sources({"case.cpp": source})
    return sorted(h.split(": ")[1] for h in hits)


class CoawaitCases(unittest.TestCase):
    def test_cases(self):
        for name, body, forms in CASES:
            with self.subTest(name):
                self.assertEqual(run(body), sorted(forms), body)

    def test_hit_names_file_and_line(self):
        hits = check.check_sources({"a.cpp": HEADER + 'Task<void> F() {\n\n  co_await nimbra::bridge::Serve(ctx, nimbra::bridge::Options{});\n}\n'})
        self.assertEqual(len(hits), 1)
        self.assertTrue(hits[0].startswith("a.cpp:%d: aggregate:" % (HEADER.count("\n") + 3)), hits[0])

    def test_comments_and_strings_are_not_code(self):
        body = '// co_await Serve(ctx, Options{});\n  auto s = "co_await Serve(ctx, Options{})";'
        self.assertEqual(run(body), [])

    def test_exit_status(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "src"))
            path = os.path.join(d, "src", "x.cpp")
            with open(path, "w") as f:
                f.write(HEADER + "namespace nimbra::bridge {\nTask<void> F() { co_await Serve(ctx, Options{}); }\n}\n")
            self.assertEqual(check.main(["check-coawait.py", d]), 1)
            with open(path, "w") as f:
                f.write(HEADER + "namespace nimbra::bridge {\nTask<void> F() { Options o; co_await Serve(ctx, o); }\n}\n")
            self.assertEqual(check.main(["check-coawait.py", d]), 0)


if __name__ == "__main__":
    unittest.main()
