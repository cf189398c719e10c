#!/usr/bin/env python3
"""Fails on temporaries that g++ 12 mis-destroys in a coroutine.

g++ 12 loses track of some temporaries that live across a suspension: it
frees what it never built, or frees twice (docs/ARCHITECTURE.md, "Coroutine
rules"). Three forms were seen to go wrong when they stand in a statement
that holds a `co_await`:

  aggregate   a brace-built aggregate (no constructors of its own) with a
              member to destroy: `f(Meta{"x", {}, {}})`, `Options{}`, or a
              bare braced argument `Respond({431, {}})`, whose type the
              script cannot see;
  lambda      a lambda that copies a capture (`[x]`, `[=]`, `[p = ...]`);
  ternary     a `?:` whose arms are not both literals: it may make an object
              in one arm only, and the script cannot see types.

Classes with constructors of their own (std::string, fmt::format's result,
make_shared's) are built and destroyed correctly and are not flagged. The
mend is always the same: name the value in a local before the statement.

    scripts/check-coawait.py [ROOT]        (CTest tree_coawait)
    scripts/check-coawait.py FILE...       (check only these files)

Prints "file:line: form: text" for each hit and exits 1; exits 0 with a
one-line summary when there are none. The script reads tokens, not types:
it knows the aggregates declared in the files it reads.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
SKIP_DIRS = {".git", "docs", "scripts", "cmake", "third_party"}

TOKEN = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<raw>R"(?P<delim>[^(\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op>::|->|&&|\|\||==|!=|<=|>=|\+\+|--|[-+*/%^|&]=|<<=|>>=|.)
    """,
    re.VERBOSE,
)
COMMENT_OR_PP = re.compile(
    r"""//[^\n]*|/\*(?:.|\n)*?\*/|^[ \t]*\#(?:\\\n|[^\n])*|(?P<lit>R"(?P<d>[^(\s]{0,16})\((?:.|\n)*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])+')""",
    re.MULTILINE,
)

LITERAL = "<lit>"
BLOCK_AFTER_WORD = {"else", "do", "try", "const", "noexcept", "override", "final", "mutable", "constexpr"}
INIT_AFTER_WORD = {"return", "co_return", "co_yield", "co_await", "throw"}
TYPE_HEADS = {"struct", "class", "union", "enum", "namespace"}
# words after which `[` opens a lambda, not a subscript
EXPR_WORDS = {"return", "co_return", "co_yield", "co_await", "throw", "case", "else", "do"}
LITERAL_WORDS = {"true", "false", "nullptr"}
# member types that need no destructor; anything unknown is taken to need one
TRIVIAL_WORDS = {
    "bool", "char", "wchar_t", "char8_t", "char16_t", "char32_t", "short", "int", "long", "signed",
    "unsigned", "float", "double", "size_t", "ssize_t", "ptrdiff_t", "uintptr_t", "intptr_t",
    "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "byte",
    "std", "chrono", "duration", "nanoseconds", "microseconds", "milliseconds", "seconds", "minutes",
    "hours", "time_point", "steady_clock", "system_clock", "string_view", "span", "array",
    "atomic", "const", "volatile", "mutable", "constexpr", "inline", "auto", "void", "nullptr_t",
}


class Token:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line


def tokenize(source):
    """Tokens of a source, comments and preprocessor lines dropped, literals as one token."""

    def blank(m):
        if m.group("lit"):
            return m.group(0)
        return re.sub(r"[^\n]", " ", m.group(0))

    source = COMMENT_OR_PP.sub(blank, source)
    tokens, line = [], 1
    for m in TOKEN.finditer(source):
        text = m.group(0)
        if m.lastgroup != "ws":
            lit = m.lastgroup in ("raw", "str", "chr", "num")
            tokens.append(Token(LITERAL if lit else text, line))
        line += text.count("\n")
    return tokens


def is_word(text):
    return text[:1].isalpha() or text[:1] == "_"


class Unit:
    """One file's tokens with matched brackets and the kind of every brace."""

    def __init__(self, tokens):
        self.t = [tok.text for tok in tokens]
        self.lines = [tok.line for tok in tokens]
        self.match = {}
        stack = []
        for i, text in enumerate(self.t):
            if text in "([{":
                stack.append(i)
            elif text in ")]}" and stack:
                j = stack.pop()
                self.match[i], self.match[j] = j, i
        self.lambdas = {}  # '[' index -> body '{' index
        self.kind = {}  # '{' index -> "block" | "init" | "lambda"
        self._find_lambdas()
        self._classify_braces()
        self._scopes()

    def _find_lambdas(self):
        t = self.t
        for i, text in enumerate(t):
            if text != "[" or i + 1 >= len(t) or t[i + 1] == "[" or (i and t[i - 1] == "["):
                continue
            if i and (t[i - 1] in (")", "]", LITERAL, ">") or (is_word(t[i - 1]) and t[i - 1] not in EXPR_WORDS)):
                if t[i - 1] != "operator":
                    continue
            close = self.match.get(i)
            if close is None:
                continue
            j = close + 1
            depth = 0
            while j < len(t):
                if t[j] == "(" and j in self.match:
                    j = self.match[j] + 1
                    continue
                if t[j] == "<":
                    depth += 1
                elif t[j] == ">":
                    depth -= 1
                elif t[j] == "{" and depth <= 0:
                    self.lambdas[i] = j
                    break
                elif t[j] in (";", ",", ")", "}", "]") and depth <= 0:
                    break
                j += 1

    def _trailing_return(self, i):
        """True when the '{' at i follows `-> Type`."""
        t = self.t
        j = i - 1
        while j >= 0:
            if t[j] == ">":
                depth = 0
                while j >= 0:
                    if t[j] == ">":
                        depth += 1
                    elif t[j] == "<":
                        depth -= 1
                        if depth == 0:
                            break
                    j -= 1
                j -= 1
                continue
            if is_word(t[j]) or t[j] in ("::", "*", "&", "&&"):
                j -= 1
                continue
            return t[j] == "->"
        return False

    def _type_head(self, i):
        """True when the '{' at i opens a class, enum or namespace body."""
        t = self.t
        j = i - 1
        while j >= 0 and t[j] not in (";", "{", "}", "(", ")", "="):
            if t[j] in TYPE_HEADS:
                return True
            j -= 1
        return False

    def _classify_braces(self):
        t = self.t
        body_of = {body: lb for lb, body in self.lambdas.items()}
        stack = []  # kinds of the open brackets, "(" for parentheses
        for i, text in enumerate(t):
            if text == "{":
                prev = t[i - 1] if i else ";"
                outer = stack[-1] if stack else "block"
                if i in body_of:
                    kind = "lambda"
                elif prev in ("{", "}", ","):
                    kind = "init" if outer in ("init", "(") else ("init" if prev == "," else "block")
                elif prev in (")", ";", ":", LITERAL) or prev in BLOCK_AFTER_WORD:
                    kind = "block"
                elif prev in INIT_AFTER_WORD:
                    kind = "init"
                elif is_word(prev) or prev == ">":
                    if self._type_head(i) or self._trailing_return(i):
                        kind = "block"
                    else:
                        kind = "init"
                else:
                    kind = "init"
                self.kind[i] = kind
                stack.append(kind)
            elif text in "([":
                stack.append("(")
            elif text in ")]}" and stack:
                stack.pop()

    def _scopes(self):
        """For every token, the names of the namespaces and classes around it."""
        t = self.t
        self.scope = []
        self.usings = set()
        stack, names = [], ()
        for i, text in enumerate(t):
            if text == "{":
                name = None
                if self.kind.get(i) == "block":
                    j = i - 1
                    while j >= 0 and t[j] not in (";", "{", "}", "(", ")", "="):
                        if t[j] in ("namespace", "struct", "class", "union"):
                            if t[j] == "namespace":
                                q = [x for x in t[j + 1:i] if is_word(x)]
                                # an unnamed namespace is seen only by its own file
                                name = tuple(q) if q else (f"<unnamed {id(self)}>",)
                            elif is_word(t[j + 1]):
                                name = (t[j + 1],)
                            break
                        j -= 1
                stack.append(names)
                if name:
                    names = names + name
            elif text == "}" and stack:
                names = stack.pop()
            elif text == "using" and i + 1 < len(t) and t[i + 1] == "namespace":
                q = []
                j = i + 2
                while j < len(t) and t[j] != ";":
                    if is_word(t[j]):
                        q.append(t[j])
                    j += 1
                self.usings.add(tuple(q))
            self.scope.append(names)

    def qualified(self, j):
        """(qualifier, name) of the name ending at token j."""
        t = self.t
        q = []
        n = j - 1
        while n >= 1 and t[n] == "::" and is_word(t[n - 1]):
            q.insert(0, t[n - 1])
            n -= 2
        return tuple(q), t[j]

    def statement(self, k):
        """[start, end) of the statement holding the token at k."""
        t, m = self.t, self.match
        j = k - 1
        while j >= 0:
            x = t[j]
            if x in (")", "]") and j in m:
                j = m[j] - 1
                continue
            if x == "}" and j in m:
                if self.kind.get(m[j]) in ("init", "lambda"):
                    j = m[j] - 1
                    continue
                break
            if x == "{" and self.kind.get(j) != "init":
                break
            if x == ";":
                break
            j -= 1
        start = j + 1
        j = k + 1
        while j < len(t):
            x = t[j]
            if x in ("(", "[") and j in m and m[j] > j:
                j = m[j] + 1
                continue
            if x == "{":
                if self.kind.get(j) in ("init", "lambda") and j in m:
                    j = m[j] + 1
                    continue
                break
            if x == "}" and self.kind.get(m.get(j, -1)) != "init":
                break
            if x == ";":
                j += 1
                break
            j += 1
        return start, j

    def direct(self, start, end):
        """Indices of the statement's own tokens: lambda bodies are their own functions."""
        j = start
        while j < end:
            if self.t[j] == "{" and self.kind.get(j) == "lambda" and j in self.match:
                yield j
                j = self.match[j] + 1
                continue
            yield j
            j += 1



class Def:
    __slots__ = ("path", "kind", "members", "unit")

    def __init__(self, path, kind, members=None, unit=None):
        self.path, self.kind, self.members, self.unit = path, kind, members, unit


class Index:
    """What the tree declares: aggregates, other types, and functions' parameter types."""

    def __init__(self, units):
        self.defs = {}  # name -> [Def]
        self.funcs = {}  # name -> [(unit, path, [param type (qualifier, name) or None], required)]
        for unit in units:
            self._types(unit)
            self._functions(unit)
        self.trivial = set(TRIVIAL_WORDS)
        for name, defs in self.defs.items():
            if all(d.kind in ("enum", "trivial-alias") for d in defs):
                self.trivial.add(name)
        self._destroys = {}

    def _add(self, name, d):
        self.defs.setdefault(name, []).append(d)

    def _types(self, unit):
        t = unit.t
        for i, text in enumerate(t):
            if text == "enum":
                j = i + 1
                if j < len(t) and t[j] in ("class", "struct"):
                    j += 1
                if j < len(t) and is_word(t[j]):
                    self._add(t[j], Def(unit.scope[i], "enum"))
            elif text == "using" and i + 2 < len(t) and is_word(t[i + 1]) and t[i + 2] == "=":
                words = []
                j = i + 3
                while j < len(t) and t[j] != ";":
                    if is_word(t[j]):
                        words.append(t[j])
                    elif t[j] != "::":
                        words = None
                        break
                    j += 1
                kind = "trivial-alias" if words and all(w in TRIVIAL_WORDS for w in words) else "alias"
                self._add(t[i + 1], Def(unit.scope[i], kind))
            elif text in ("struct", "class") and i + 1 < len(t) and is_word(t[i + 1]) and not (i and t[i - 1] == "enum"):
                name = t[i + 1]
                j = i + 2
                while j < len(t) and t[j] not in ("{", ";", "(", ")", "=", ">", ","):
                    j += 1
                if j >= len(t) or t[j] != "{" or j not in unit.match:
                    continue
                members = shape(unit, name, j + 1, unit.match[j]) if text == "struct" else None
                kind = "aggregate" if members is not None else "class"
                self._add(name, Def(unit.scope[i], kind, members, unit))

    def _functions(self, unit):
        t = unit.t
        for i, text in enumerate(t):
            if text != "(" or i < 2 or not is_word(t[i - 1]) or i not in unit.match:
                continue
            before = t[i - 2]
            if before in EXPR_WORDS or before in ("new", "delete", "."):
                continue
            if not (is_word(before) or before in (">", "*", "&", "&&", "::")):
                continue
            close = unit.match[i]
            after = t[close + 1] if close + 1 < len(t) else ""
            if after not in (";", "{", "const", "->", "noexcept", "override", "final", "=", "&", "&&", "requires"):
                continue
            params, required = [], 0
            for words in split_top(t[i + 1:close]):
                if not words or words == ["void"]:
                    continue
                has_default = "=" in words
                if not has_default:
                    required += 1
                params.append(param_type(words))
            self.funcs.setdefault(t[i - 1], []).append((unit, unit.scope[i], params, required))

    def resolve(self, qual, name, path, usings):
        """Definitions a use of qual::name from path may mean."""
        defs = self.defs.get(name, [])
        if qual:
            if qual[0] == "std":
                return []
            return [d for d in defs if d.path[-len(qual):] == qual]
        seen = [path[:n] for n in range(len(path), -1, -1)] + sorted(usings)
        for scope in seen:
            here = [d for d in defs if d.path == scope or (scope in usings and d.path[-len(scope):] == scope)]
            if here:
                return here
        return []

    def destroys(self, d, seen=()):
        """True when an aggregate has a member to destroy."""
        key = id(d)
        if key in self._destroys:
            return self._destroys[key]
        if d.kind != "aggregate" or key in seen:
            return d.kind == "class"
        result = False
        for w in d.members:
            if w in self.trivial:
                continue
            others = self.defs.get(w, [])
            if others and all(o.kind == "aggregate" and not self.destroys(o, seen + (key,)) for o in others):
                continue
            result = True
            break
        self._destroys[key] = result
        return result

    def destroying_aggregate(self, qual, name, path, usings):
        return any(d.kind == "aggregate" and self.destroys(d) for d in self.resolve(qual, name, path, usings))


def split_top(tokens):
    """A parameter or argument list split at its top-level commas."""
    parts, cur, depth = [], [], 0
    for x in tokens:
        if x == "<":
            depth += 1
        elif x == ">":
            depth -= 1
        if x == "," and depth <= 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(x)
    if cur:
        parts.append(cur)
    return parts


def param_type(words):
    """(qualifier, name) of a parameter's type, or None for pointers and templates of the standard library."""
    cut = words.index("=") if "=" in words else len(words)
    typ = [w for w in words[:cut] if w not in ("const", "volatile", "&", "&&")]
    if "*" in typ or not typ:
        return None
    if "<" in typ:
        typ = typ[: typ.index("<")]
    elif len(typ) > 1 and is_word(typ[-1]) and typ[-2] != "::":
        typ = typ[:-1]  # the parameter's name
    if not typ or not is_word(typ[-1]):
        return None
    qual = tuple(w for w in typ[:-1] if is_word(w))
    return qual, typ[-1]


def shape(unit, name, start, end):
    """Member type words of an aggregate body, or None when it is not one."""
    t = unit.t
    words = []
    decl = []
    j = start
    while j < end:
        x = t[j]
        if x in ("private", "protected", "virtual"):
            return None
        if x == "(" and j in unit.match:
            if decl[-1:] == [name] and "<" not in decl:
                return None  # a constructor or destructor of its own
            decl.append("()")
            j = unit.match[j] + 1
            continue
        if x in ("{", "[") and j in unit.match:
            nested = bool(decl) and decl[0] in ("struct", "class", "union", "enum")
            j = unit.match[j] + 1
            if x == "{" and (not decl or "()" in decl or nested):
                # a function body or a nested type: the declaration ends here
                if not nested or t[j:j + 1] != [";"]:
                    decl = []
                continue
            decl.append("{}" if x == "{" else "[]")
            continue
        if x == ";" or (x == ":" and decl == ["public"]):
            words.extend(member_words(decl))
            decl = []
        else:
            decl.append(x)
        j += 1
    return words


def member_words(decl):
    if not decl or decl[0] in ("using", "typedef", "static", "friend", "struct", "class", "enum", "union", "public", "template", "static_assert"):
        return []
    if "()" in decl and decl.index("()") < (decl.index("<") if "<" in decl else len(decl)):
        return []  # a member function
    cut = len(decl)
    for stop in ("=", "{}"):
        if stop in decl:
            cut = min(cut, decl.index(stop))
    typ = decl[:cut]
    if typ and is_word(typ[-1]):
        typ = typ[:-1]  # the member's name
    if typ[-1:] == ["*"]:
        return []  # a raw pointer
    return [w for w in typ if is_word(w)]


def check_unit(path, unit, index):
    t = unit.t
    hits = []
    seen = set()
    for k, text in enumerate(t):
        if text != "co_await":
            continue
        start, end = unit.statement(k)
        if (start, end) in seen:
            continue
        seen.add((start, end))
        for j in unit.direct(start, end):
            x = t[j]
            if x == "{" and unit.kind.get(j) == "init":
                hit = braced(unit, index, j, start)
                if hit:
                    hits.append((unit.lines[j], "aggregate", hit))
            elif x == "[" and j in unit.lambdas:
                caps = captures(t, j, unit.match[j])
                if caps:
                    hits.append((unit.lines[j], "lambda", f"lambda copies [{', '.join(caps)}] in a statement that awaits"))
            elif x == "?":
                arms = ternary_arms(unit, j, end)
                if arms and not plain_arms(arms):
                    hits.append((unit.lines[j], "ternary", "?: that may build an object, in a statement that awaits"))
    return [f"{path}:{line}: {form}: {text}" for line, form, text in sorted(set(hits))]


def braced(unit, index, j, start):
    """What the init brace at j builds when it is a flagged aggregate, else None."""
    t = unit.t
    prev = t[j - 1] if j else ""
    n = j - 1
    if prev == ">":
        depth = 0
        while n >= 0:
            depth += {">": 1, "<": -1}.get(t[n], 0)
            if depth == 0:
                break
            n -= 1
        n -= 1
    if n >= 0 and is_word(t[n]):
        qual, name = unit.qualified(n)
        if index.destroying_aggregate(qual, name, unit.scope[j], unit.usings):
            return f"{'::'.join(qual + (name,))}{{...}} built in a statement that awaits"
        return None
    if prev not in ("(", ","):
        return None
    call = argument_of(unit, j, start)
    if not call:
        return None
    (qual, callee), pos, nargs = call
    # Overloads are told apart by their count of parameters only, so the
    # braces are flagged when every overload that fits takes an aggregate there.
    candidates = index.funcs.get(callee, [])
    if qual:
        # a qualified call: the functions of the namespace or class it names,
        # as seen from the call
        here = unit.scope[j]
        scopes = [here[:n] for n in range(len(here), -1, -1)] + sorted(unit.usings)
        for scope in scopes:
            named = [c for c in candidates if c[1] == scope + qual]
            if named:
                candidates = named
                break
        else:
            candidates = [c for c in candidates if c[1][-len(qual):] == qual] or candidates
    names = set()
    for owner, path, params, required in candidates:
        if not (required <= nargs <= len(params)):
            continue
        if params[pos] is None or not index.destroying_aggregate(*params[pos], path, owner.usings):
            return None
        names.add(params[pos][1])
    if names:
        return f"braced argument {pos + 1} of {callee}() builds {'/'.join(sorted(names))}, an aggregate, in a statement that awaits"
    return None


def argument_of(unit, j, start):
    """(callee, argument position, argument count) of the brace at j, when it is a call's argument."""
    t = unit.t
    n = j - 1
    pos = 0
    while n >= start:
        x = t[n]
        if x in (")", "]", "}") and n in unit.match:
            n = unit.match[n] - 1
            continue
        if x == ",":
            pos += 1
        elif x == "(":
            if n > 0 and is_word(t[n - 1]) and n in unit.match:
                close = unit.match[n]
                nargs, m = 1, n + 1
                while m < close:
                    if t[m] in ("(", "[", "{") and m in unit.match:
                        m = unit.match[m] + 1
                        continue
                    nargs += t[m] == ","
                    m += 1
                return unit.qualified(n - 1), pos, nargs
            return None
        elif x in ("{", "[", ";"):
            return None
        n -= 1
    return None


def captures(t, lb, rb):
    """Captures the lambda copies."""
    caps, cur = [], []
    for x in t[lb + 1:rb] + [","]:
        if x == ",":
            if cur and cur[0] != "&" and cur != ["this"]:
                caps.append("".join(cur) if len(cur) < 4 else cur[0] + "...")
            cur = []
        else:
            cur.append(x)
    return caps


def ternary_arms(unit, q, end):
    t = unit.t
    depth, n = 0, q + 1
    colon = None
    while n < end:
        x = t[n]
        if x in ("(", "[", "{") and n in unit.match:
            n = unit.match[n] + 1
            continue
        if x == "?":
            depth += 1
        elif x == ":":
            if depth == 0:
                colon = n
                break
            depth -= 1
        elif x in (")", "]", "}", ";", ","):
            return None
        n += 1
    if colon is None:
        return None
    n = colon + 1
    while n < end:
        x = t[n]
        if x in ("(", "[", "{") and n in unit.match:
            n = unit.match[n] + 1
            continue
        if x in (")", "]", "}", ";", ",", "?", ":"):
            break
        n += 1
    return [t[q + 1:colon], t[colon + 1:n]]


def plain_arms(arms):
    """True when neither arm can make an object: both literals, both named values, or both addresses."""

    def literal(arm):
        return len(arm) == 1 and (arm[0] == LITERAL or arm[0] in LITERAL_WORDS)

    def named(arm):
        # a variable or member path: an lvalue, no temporary
        return bool(arm) and is_word(arm[0]) and all(is_word(x) or x in (".", "->", "::") for x in arm)

    def address(arm):
        return arm[:1] == ["&"] and named(arm[1:]) or arm == ["nullptr"]

    return all(literal(a) for a in arms) or all(named(a) for a in arms) or all(address(a) for a in arms)


def sources(root):
    for top in sorted(os.listdir(root)):
        if top in SKIP_DIRS or top.startswith(("build", ".")) or not os.path.isdir(os.path.join(root, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(("build", ".")))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def check_sources(named):
    """Hits over {path: source text}."""
    units = {path: Unit(tokenize(text)) for path, text in named.items()}
    index = Index(units.values())
    hits = []
    for path, unit in units.items():
        if "co_await" in unit.t:
            hits.extend(check_unit(path, unit, index))
    return hits


def main(argv):
    args = argv[1:]
    if args and all(os.path.isfile(a) for a in args):
        root, paths = None, args
    else:
        root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
        paths = list(sources(root))
    named = {}
    for p in paths:
        with open(os.path.join(root, p) if root else p, encoding="utf-8", errors="replace") as f:
            named[p] = f.read()
    hits = check_sources(named)
    for h in hits:
        print(h)
    if hits:
        print(f"{len(hits)} temporar{'y' if len(hits) == 1 else 'ies'} g++ 12 may mis-destroy across a co_await: name each in a local first")
        return 1
    print(f"coawait: {len(named)} files, no temporary of a flagged form in a statement that awaits")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
