#!/usr/bin/env python3
"""Fails when sources that compile in one batch (NIMBRA_UNITY) could see each
other's file-local names.

A batch includes its sources one after the other into one translation unit,
so what one source keeps to itself is in scope for the sources after it. Two
file-local definitions of one name are mostly a redefinition error, but two
overloads (`Query(const char*)` in one test, `Query(std::string)` in the
next) compile and silently change which one a call picks. This check reads
the batches CMake wrote (unity_batches.txt in the build folder, written
whether or not NIMBRA_UNITY is on) and reports, per batch:

  - a name two of its sources define file-locally (in an anonymous
    namespace, `static`, or a const/constexpr variable) in one namespace;
  - a call a later source makes, from that namespace or one inside it, to a
    function an earlier source defines file-locally there: the earlier one
    joins the overloads the call chooses from;
  - a namespace alias (`namespace json = boost::json;`) of a source that a
    later source names as a qualifier without declaring it alike;
  - a qualifier (`testing::`) that in a later source alone names one
    namespace and in the batch finds a nearer one, opened by an earlier
    source or a header of the tree it includes (`nimbra::tls::testing`);
  - a macro a source defines and leaves defined that a later source names;
  - a using-directive at namespace scope in a source that a later source
    follows: every name of that namespace joins the later source's lookup
    (directives for literal suffixes and operators alone pass, and so do
    those in a namespace no other source opens, such as a test's own). Put
    it in the functions that need it, or qualify the names.

Names in different namespaces hide each other and are left alone. Rename
one of the pair, or let a source compile alone (NIMBRA_UNITY_SKIP in
cmake/Nimbra.cmake).

    scripts/check-unity.py ROOT BATCHES     (run by CTest as tree_unity)
"""
import os
import re
import sys

TOKEN = re.compile(
    r"""(?P<id>[A-Za-z_]\w*)|(?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)|(?P<p>::|->|\.\.\.|.)""",
    re.S,
)
# Raw strings first: their body may hold quotes and comment markers.
LEXEMES = re.compile(
    r"""(?P<raw>\b(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")"""
    r"""|(?P<line>//[^\n]*)|(?P<block>/\*(?:.|\n)*?\*/)"""
    r"""|(?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")|(?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')""",
)
DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*(\w+)[ \t]*(\w*)")
# the header every coroutine-heavy source has included first (nimbra_use_asio_pch)
PCH = "common/asio/pch.h"
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
KEYWORDS = {
    "alignas", "auto", "bool", "char", "class", "const", "consteval", "constexpr", "constinit",
    "decltype", "double", "enum", "explicit", "extern", "float", "friend", "inline", "int", "long",
    "mutable", "namespace", "noexcept", "operator", "requires", "return", "short", "signed",
    "sizeof", "static", "static_assert", "struct", "template", "thread_local", "typedef",
    "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
}


def strip(text):
    """Comments and literals out, preprocessor lines apart: (code, macros
    left defined at the end of the file)."""
    def blank(m):
        if m.group("line") or m.group("block"):
            return " " + "\n" * m.group(0).count("\n")
        return '""' + "\n" * m.group(0).count("\n")

    text = LEXEMES.sub(blank, text.replace("\\\n", " "))
    code, defined = [], {}
    for line in text.split("\n"):
        m = DIRECTIVE.match(line)
        if not m:
            code.append(line)
            continue
        code.append("")
        if m.group(1) == "define" and m.group(2):
            defined[m.group(2)] = True
        elif m.group(1) == "undef" and m.group(2):
            defined.pop(m.group(2), None)
    return "\n".join(code), [name for name in defined if not name.startswith("NIMBRA_")]


def tokens(code):
    return [m.group(0) for m in TOKEN.finditer(code) if not m.group(0).isspace()]


def skip_balanced(toks, i, open_, close):
    """Index just past the group opened at toks[i]."""
    depth = 0
    while i < len(toks):
        if toks[i] == open_:
            depth += 1
        elif toks[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def strip_template(stmt):
    while stmt[:2] == ["template", "<"]:
        depth, i = 0, 1
        while i < len(stmt):
            if stmt[i] == "<":
                depth += 1
            elif stmt[i] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        stmt = stmt[i + 1:]
    return stmt


def declared(stmt, enum_body):
    """Names one namespace-scope declaration defines: [(name, kind)]."""
    stmt = strip_template(stmt)
    while stmt[:2] == ["[", "["]:
        stmt = stmt[skip_balanced(stmt, 1, "[", "]") + 1:]
    while "__attribute__" in stmt:
        k = stmt.index("__attribute__")
        stmt = stmt[:k] + stmt[skip_balanced(stmt, k + 1, "(", ")"):]
    if stmt[:1] == ["namespace"] and len(stmt) > 3 and stmt[2] == "=":
        return [(stmt[1], "namespace")]
    if not stmt or stmt[0] in ("static_assert", "friend", "extern", "namespace") or "operator" in stmt:
        return []
    if stmt[0] == "using":
        if len(stmt) > 2 and stmt[2] == "=" and re.match(r"[A-Za-z_]", stmt[1]):
            return [(stmt[1], "alias")]
        return []
    if stmt[0] == "typedef":
        for k in range(len(stmt) - 2):
            if stmt[k:k + 2] == ["(", "*"]:
                return [(stmt[k + 2], "alias")]
        names = [t for t in stmt if re.match(r"[A-Za-z_]\w*$", t)]
        return [(names[-1], "alias")] if names else []
    if stmt[0] == "enum":
        rest = stmt[1:]
        scoped = rest[:1] in (["class"], ["struct"])
        if scoped:
            rest = rest[1:]
        out = []
        if rest and re.match(r"[A-Za-z_]\w*$", rest[0]) and rest[0] not in KEYWORDS and "{}" in stmt:
            out.append((rest[0], "type"))
        if not scoped and enum_body:
            out += [(n, "enumerator") for n in enum_body]
        return out
    if stmt[0] in ("struct", "class", "union"):
        if "{}" not in stmt:
            return []  # a forward declaration or an elaborated type
        k = 1
        while k < len(stmt) and (stmt[k] in ("alignas", "[", "(") or stmt[k] in KEYWORDS):
            if stmt[k] in ("[", "("):
                k = skip_balanced(stmt, k, stmt[k], "]" if stmt[k] == "[" else ")")
            elif stmt[k] == "alignas":
                k = skip_balanced(stmt, k + 1, "(", ")")
            else:
                k += 1
        if k < len(stmt) and re.match(r"[A-Za-z_]\w*$", stmt[k]):
            if k + 1 < len(stmt) and stmt[k + 1] == "<":
                return []  # a specialisation names no new type
            return [(stmt[k], "type")]
        return []
    # A variable or a function: the identifier before the first of ( = { ; [
    # outside template arguments.
    angle = 0
    for k, t in enumerate(stmt):
        if t == "<":
            angle += 1
        elif t == ">" and angle:
            angle -= 1
        elif angle == 0 and t in ("(", "=", "{}", ";", "[", ","):
            if k == 0:
                return []
            name = stmt[k - 1]
            if not re.match(r"[A-Za-z_]\w*$", name) or name in KEYWORDS:
                return []
            if k >= 2 and stmt[k - 2] in ("::", ".", "->", "~"):
                return []  # a member or a qualified name
            if re.match(r"[A-Z0-9_]+$", name) and t == "(":
                return []  # a macro such as TEST(...)
            return [(name, "function" if t == "(" else "variable")]
    return []


# Namespaces that hold only literal suffixes or operators: a directive for
# one reaching a neighbour adds nothing an unqualified name could find.
OPERATORS_ONLY = re.compile(r"(?:^|::)(?:\w*_?literals|awaitable_operators)$")

NOT_A_CALLER = {"return", "co_return", "co_await", "co_yield", "throw", "else", "do", "case", "new", "delete"}


def is_name(t):
    return re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS


def functions_declared(toks):
    """Names declared as functions in toks (a type, then the name, then "(")."""
    return {toks[k] for k in range(1, len(toks) - 1)
            if toks[k + 1] == "(" and is_name(toks[k]) and (toks[k - 1] in (">", "*", "&", "~") or (
                re.match(r"[A-Za-z_]\w*$", toks[k - 1]) and toks[k - 1] not in NOT_A_CALLER))}


def calls_in(toks, where, out, members=()):
    """Adds (namespace, name) for each unqualified call f(...) in toks; a
    call to one of `members` finds the class's own first."""
    for k in range(len(toks) - 1):
        t = toks[k]
        if toks[k + 1] == "::" and is_name(t) and (k == 0 or toks[k - 1] != "::"):
            out.add((where, t + "::"))  # a name used as a qualifier
            continue
        if toks[k + 1] != "(" or not is_name(t) or t in members:
            continue
        before = toks[k - 1] if k else ";"
        if before in (".", "->", "::", "~", ">", "*", "&") or (
                re.match(r"[A-Za-z_]\w*$", before) and before not in NOT_A_CALLER):
            continue  # a member, a qualified name, or a declaration
        out.add((where, t))


def scan_source(code):
    """({(namespace, name): kind} of the names a source keeps to its
    translation unit, {(namespace, name)} of its unqualified calls)."""
    toks = tokens(code)
    out, calls, aliases, directives = {}, set(), {}, []
    opened = set()  # the named namespaces the source opens
    # member functions: those a class body here declares, and those defined
    # here as Class::Name(...); bodies of the latter are read at the end
    members, member_bodies = set(), []
    # the open namespaces: "anon", "named" or "extern", and their names
    stack, names_stack = [], []
    stmt = []
    enum_body = []
    i = 0

    def where():
        return "::".join(n for n in names_stack if n)

    def finish(stmt):
        if not stmt:
            return
        if stmt[:2] == ["using", "namespace"]:
            # function and class bodies are skipped, so this is at namespace scope
            target = "".join(t for t in stmt[2:] if t != ";")
            if not OPERATORS_ONLY.search(target):
                directives.append((where(), target))
            return
        calls_in(stmt, where(), calls)
        # a namespace alias, wherever it stands, reaches the sources after it
        local = "anon" in stack or (stmt[:1] == ["namespace"] and "=" in stmt)
        body = [t for t in stmt if t not in ("inline",)]
        static = body[:1] == ["static"] or strip_template(body)[:1] == ["static"]
        if static:
            body = [t for t in body if t != "static"]
        names = declared(body, enum_body)
        if not local and not static:
            # const and constexpr variables at namespace scope keep internal linkage
            head = [t for t in body[:body.index("=")]] if "=" in body else body
            if not ("const" in head or "constexpr" in head) or "extern" in body or "inline" in stmt:
                return
            names = [(n, k) for n, k in names if k == "variable"]
        for name, kind in names:
            out.setdefault((where(), name), kind)
            if kind in ("alias", "namespace"):
                # an alias declared again for the same type is no clash
                aliases.setdefault((where(), name), " ".join(t for t in body if t != ";"))

    while i < len(toks):
        t = toks[i]
        if t == "{":
            if stmt == ["namespace"] or stmt == ["inline", "namespace"]:
                stack.append("anon")
                names_stack.append("")
                stmt = []
            elif stmt[:1] == ["namespace"] or stmt[:2] == ["inline", "namespace"]:
                stack.append("named")
                names_stack.append("".join(t for t in stmt if t not in ("inline", "namespace")))
                opened.add(where())
                stmt = []
            elif stmt == ["extern", '""']:
                stack.append("extern")
                names_stack.append("")
                stmt = []
            else:
                # a body: of a function, a class, an enum or an initialiser
                end = skip_balanced(toks, i, "{", "}")
                body = toks[i + 1:end - 1]
                plain = strip_template(stmt)
                qualified = [plain[k + 1] for k in range(len(plain) - 2) if plain[k] == "::" and plain[k + 2] == "("]
                if plain[:1] and plain[0] in ("struct", "class", "union"):
                    own = functions_declared(body)
                    members.update(own)
                    calls_in(body, where(), calls, own)
                elif qualified:
                    members.update(qualified)
                    member_bodies.append((where(), body))
                else:
                    calls_in(body, where(), calls)
                enum_body = []
                if strip_template(stmt)[:1] == ["enum"]:
                    enum_body = [body[k] for k in range(len(body))
                                 if re.match(r"[A-Za-z_]\w*$", body[k]) and (k == 0 or body[k - 1] == ",")]
                stmt.append("{}")
                i = end
                # a function body ends the declaration; an initialiser or a
                # class body runs on to its semicolon
                plain = strip_template(stmt)
                if ("(" in plain and not assigns(plain) and plain[0] not in ("struct", "class", "union", "enum")
                        and not plain[0] == "using"):
                    finish(stmt)
                    stmt = []
                continue
        elif t == "}":
            finish(stmt)
            stmt = []
            if stack:
                stack.pop()
                names_stack.pop()
        elif t == ";":
            stmt.append(";")
            finish(stmt)
            stmt = []
        else:
            stmt.append(t)
        i += 1
    for at, body in member_bodies:
        calls_in(body, at, calls, members)
    return out, calls, aliases, directives, opened


def assigns(stmt):
    """Whether stmt has an "=" outside parentheses (an initialiser, not a
    default argument)."""
    depth, naming = 0, False
    for t in stmt:
        if t == "operator":
            naming = True  # `operator=`, `operator^=` name a function
        elif naming:
            naming = t != "("
            if naming:
                continue
        if t in ("(", "["):
            depth += 1
        elif t in (")", "]"):
            depth -= 1
        elif t == "=" and depth == 0:
            return True
    return False


def within(inner, outer):
    """Whether code in namespace `inner` looks names up in `outer`."""
    return outer == "" or inner == outer or inner.startswith(outer + "::")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip())
        return 2
    root, batches_file = sys.argv[1], sys.argv[2]
    cache = {}

    def scan(rel):
        if rel not in cache:
            with open(f"{root}/{rel}", encoding="utf-8", errors="replace") as f:
                text = f.read()
            code, macros = strip(text)
            names, calls, aliases, directives, opened = scan_source(code)
            here = os.path.dirname(rel)
            includes = []
            for m in INCLUDE.finditer(text):
                for path in (m.group(1), os.path.normpath(os.path.join(here, m.group(1)))):
                    if os.path.isfile(f"{root}/{path}"):
                        includes.append(path)
                        break
            cache[rel] = (names, calls, aliases, macros, set(tokens(code)), directives, opened, includes)
        return cache[rel]

    seen_of = {}

    def namespaces_seen(rel):
        """The namespaces a source and the headers of the tree it includes
        open, and the namespace aliases among them ("where::alias")."""
        if rel not in seen_of:
            seen_of[rel] = set()  # an include cycle ends here
            names, _, _, _, _, _, opened, includes = scan(rel)
            # opening a::b declares a too
            out = {ns.rsplit("::", k)[0] for ns in opened for k in range(ns.count("::") + 1)}
            out |= {f"{w}::{n}" if w else n for (w, n), k in names.items() if k == "namespace"}
            for h in includes + ([PCH] if rel != PCH and os.path.isfile(f"{root}/{PCH}") else []):
                out |= namespaces_seen(h)
            seen_of[rel] = out
        return seen_of[rel]

    def resolve(qualifier, at, known):
        """The namespace `qualifier::` names from namespace `at`, among
        `known`; "" when none of them (a library's, at the global scope)."""
        scope = at
        while True:
            full = f"{scope}::{qualifier}" if scope else qualifier
            if full in known:
                return full
            if not scope:
                return ""
            scope = scope.rpartition("::")[0]

    with open(batches_file, encoding="utf-8") as f:
        lines = f.read().splitlines()
    # who opens each namespace: a directive in one that no other source opens
    # (the source's own) reaches no neighbour, nor a header it may include
    openers = {}
    for line in lines:
        for rel in line.partition(":")[2].split():
            for ns in scan(rel)[6]:
                openers.setdefault(ns, set()).add(rel)

    # the last part of every namespace a source opens: what an alias of
    # that name would hide
    real_namespaces = {ns.rsplit("::", 1)[-1] for ns in openers}

    def private(where, rel):
        return where != "" and all(src == rel for ns, srcs in openers.items() if within(ns, where) for src in srcs)

    offences, batches = [], 0
    for line in lines:
        batch, _, sources = line.partition(":")
        sources = sources.split()
        if len(sources) < 2:
            continue
        batches += 1
        seen = {}  # (namespace, name) -> first source defining it
        kinds = {}
        macros = {}  # macro -> source leaving it defined
        directives = []  # (source, namespace, target) of earlier sources
        before = {}  # namespace -> the earlier source whose code or headers open it
        for rel in sources:
            names, calls, aliases, defined, used, own, _, _ = scan(rel)
            # a qualifier that alone would name a library's namespace (or
            # one of its own headers') may now find one an earlier source's
            # headers opened nearer: `testing::` in nimbra::tls after a
            # header opened nimbra::tls::testing
            mine = namespaces_seen(rel)
            for at, q in sorted(c for c in calls if c[1].endswith("::")):
                name = q[:-2]
                alone = resolve(name, at, mine) or name
                now = resolve(name, at, mine | before.keys()) or name
                if now != alone:
                    offences.append(f"{batch}: {name}:: in {rel} ({at or 'the global namespace'}) finds {now}, "
                                    f"which {before[now]} brings in, not {alone}")
            for ns in mine:
                before.setdefault(ns, rel)
            for first, where, target in directives:
                offences.append(f"{batch}: using namespace {target} of {first} "
                                f"(in {where or 'the global namespace'}) reaches {rel} and the sources after it")
            directives = [(rel, where, target) for where, target in own if not private(where, rel)]
            for key in sorted(names):
                where, name = key
                shown = f"{names[key]} {where + '::' if where else ''}{name}"
                if key in seen and key in aliases and aliases[key] == scan(seen[key])[2].get(key):
                    continue
                if key in seen:
                    offences.append(f"{batch}: {seen[key]} and {rel} both define {shown} file-locally")
            for key, first in sorted(seen.items()):
                where, name = key
                if key in names or kinds[key] not in ("function", "namespace"):
                    continue
                if kinds[key] == "namespace":
                    # `json::` in a later source now means the earlier alias,
                    # not the namespace of that name it meant (an alias of
                    # its own, or one for the same target, is no clash)
                    target = scan(first)[2][key]
                    own = {t for (w, n), t in aliases.items() if n == name and names.get((w, n)) == "namespace"}
                    if (name in real_namespaces or (own and own != {target})) and any(
                            q == name + "::" and within(at, where) for at, q in calls):
                        offences.append(f"{batch}: {rel} names {name}::, which {first} aliases "
                                        f"in {where or 'the global namespace'}")
                    continue
                # a call the later source makes from that namespace or
                # one inside it, with no function of that name of its own
                # nearer, now also sees the earlier source's function
                for at, called in calls:
                    if called == name and within(at, where) and not any(
                            n == name and within(at, w) and len(w) >= len(where) for w, n in names):
                        offences.append(f"{batch}: {rel} calls {name}, which {first} defines "
                                        f"file-locally in {where or 'the global namespace'}")
                        break
            for key in names:
                if key not in seen:
                    seen[key] = rel
                    kinds[key] = names[key]
            for macro in sorted(macros):
                if macro in used:
                    offences.append(f"{batch}: macro {macro} of {macros[macro]} reaches {rel}")
            for macro in defined:
                macros.setdefault(macro, rel)
    for o in offences:
        print(o)
    if offences:
        print(f"{len(offences)} name(s) of a source reach a neighbour in its batch (see scripts/check-unity.py)")
        return 1
    print(f"unity: {batches} batches, no file-local name shared within one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
