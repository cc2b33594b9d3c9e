"""Mutants of a C++ module source, one token or one statement at a time.

A small lexer is enough: the module sources are plain C-style C++. Every
mutant keeps the file's line count, so that line numbers, and with them
anything the compiler derives from them, stay as in the original.
"""

import re
from dataclasses import dataclass

PUNCTUATORS = sorted(
    """<<= >>= -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: ... ( ) [ ] { } ; , : ? .
    + - * / % & | ^ ~ ! = < > #""".split(),
    key=len,
    reverse=True,
)
KEYWORDS = {
    "return", "if", "else", "for", "while", "do", "switch", "case", "default", "break", "continue",
    "goto", "sizeof", "typedef", "struct", "union", "enum", "static", "extern", "const", "volatile",
    "static_assert", "constexpr", "constinit",
}
STATUS_ERRORS = {
    "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE", "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES", "EFI_NOT_FOUND",
    "EFI_ABORTED", "EFI_TIMEOUT", "EFI_ACCESS_DENIED", "EFI_ALREADY_STARTED", "EFI_NOT_STARTED",
}
# Each operator and what it becomes; both directions are listed where both exist.
SWAPS = {
    "<": ["<="], "<=": ["<"], ">": [">="], ">=": [">"], "==": ["!="], "!=": ["=="],
    "+": ["-"], "-": ["+"], "*": ["/"], "/": ["*"], "%": ["*"],
    "++": ["--"], "--": ["++"], "+=": ["-="], "-=": ["+="],
    "&&": ["||"], "||": ["&&"], "&": ["|"], "|": ["&"], "^": ["|"],
    "<<": [">>"], ">>": ["<<"], "&=": ["|="], "|=": ["&="], "<<=": [">>="], ">>=": ["<<="],
}
BINARY_ONLY = {"+", "-", "*", "&"}  # also unary: mutated only where binary


@dataclass(frozen=True)
class Token:
    kind: str  # ident, number, char, string, punct
    text: str
    start: int
    line: int
    col: int
    in_define: bool = False

    @property
    def end(self):
        return self.start + len(self.text)


@dataclass(frozen=True)
class Mutant:
    path: str  # relative to the source root
    line: int
    col: int
    original: str
    replacement: str
    start: int
    end: int
    new_text: str  # what replaces source[start:end]

    @property
    def key(self):
        return f"{self.path}:{self.line}:{self.col} {self.original} -> {self.replacement}"

    def apply(self, source):
        return source[: self.start] + self.new_text + source[self.end :]


class LexError(Exception):
    pass


def tokenize(text):
    tokens = []
    i, line, line_start = 0, 1, 0
    at_line_start = True
    define_body_line = None  # the logical line of a #define whose body is being read
    n = len(text)

    def add(kind, start, end):
        tokens.append(Token(kind, text[start:end], start, line, start - line_start + 1, define_body_line is not None))

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            line_start = i + 1
            i += 1
            at_line_start = True
            define_body_line = None
            continue
        if c == "\\" and text.startswith("\\\n", i):
            line += 1
            line_start = i + 2
            i += 2
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            close = text.find("*/", i + 2)
            if close < 0:
                raise LexError(f"line {line}: unterminated comment")
            line += text.count("\n", i, close)
            if "\n" in text[i:close]:
                line_start = text.rfind("\n", i, close) + 1
            i = close + 2
            continue
        if c == "#" and at_line_start:
            # A directive: only the body of a #define is mutated, the rest is skipped.
            m = re.compile(r"#\s*define\s+\w+(\([^)]*\))?").match(text, i)
            if m:
                i = m.end()
                define_body_line = line
            else:
                while i < n and not (text[i] == "\n" and text[i - 1] != "\\"):
                    if text[i] == "\n":
                        line += 1
                        line_start = i + 1
                    i += 1
            at_line_start = False
            continue
        at_line_start = False
        if c.isalpha() or c == "_":
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            add("ident", i, j)
            i = j
            continue
        if c.isdigit():
            m = re.compile(r"(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*").match(text, i)
            add("number", i, m.end())
            i = m.end()
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            if j >= n:
                raise LexError(f"line {line}: unterminated literal")
            add("string" if c == '"' else "char", i, j + 1)
            i = j + 1
            continue
        for p in PUNCTUATORS:
            if text.startswith(p, i):
                add("punct", i, i + len(p))
                i += len(p)
                break
        else:
            raise LexError(f"line {line}: unexpected character {c!r}")
    return tokens


def _is_operand_end(tok):
    if tok is None:
        return False
    if tok.kind in ("number", "char", "string"):
        return True
    if tok.kind == "ident":
        return tok.text not in KEYWORDS
    return tok.text in (")", "]")


def _is_cast(tokens, close):
    """Whether the ')' at close ends a C-style cast such as (VOID **)."""
    depth = 0
    for j in range(close, -1, -1):
        depth += {")": 1, "(": -1}.get(tokens[j].text, 0)
        if depth == 0:
            inner = tokens[j + 1 : close]
            return bool(inner) and _looks_like_type(inner[0]) and all(
                _looks_like_type(t) or t.text == "*" for t in inner
            )
    return False


def _looks_like_type(tok):
    return tok.kind == "ident" and (re.fullmatch(r"[A-Z][A-Z0-9_]*", tok.text) or tok.text in ("void", "char", "int"))


def _bump_number(text, delta):
    m = re.fullmatch(r"(0[xX])?([0-9A-Fa-f]+)([uUlL]*)", text)
    prefix, digits, suffix = m.groups()
    if prefix:
        value = int(digits, 16) + delta
        if value < 0:
            return None
        out = format(value, "X" if digits.upper() == digits else "x")
        return prefix + out + suffix
    if len(digits) > 1 and digits.startswith("0"):
        return None  # octal: none in the module sources
    value = int(digits) + delta
    return None if value < 0 else str(value) + suffix


def _matching(tokens, index):
    """Index of the bracket closing tokens[index]."""
    opener = tokens[index].text
    closer = {"(": ")", "[": "]", "{": "}"}[opener]
    depth = 0
    for j in range(index, len(tokens)):
        if tokens[j].text == opener and tokens[j].kind == "punct":
            depth += 1
        elif tokens[j].text == closer and tokens[j].kind == "punct":
            depth -= 1
            if depth == 0:
                return j
    raise LexError(f"line {tokens[index].line}: unbalanced {opener}")


def _excluded_spans(tokens):
    """Token ranges never mutated: compile-time checks, attributes, template arguments."""
    spans = []
    for i, tok in enumerate(tokens):
        if tok.kind != "ident":
            continue
        if tok.text in ("static_assert", "__attribute__", "alignas", "__declspec") and i + 1 < len(tokens):
            if tokens[i + 1].text == "(":
                spans.append((i, _matching(tokens, i + 1)))
        if tok.text.endswith("_cast") and i + 1 < len(tokens) and tokens[i + 1].text == "<":
            depth = 0
            for j in range(i + 1, len(tokens)):
                depth += {"<": 1, ">": -1}.get(tokens[j].text, 0)
                if depth == 0:
                    spans.append((i, j))
                    break
    excluded = set()
    for a, b in spans:
        excluded.update(range(a, b + 1))
    return excluded


def _block_kinds(tokens):
    """For each '{', whether it opens a function body or block ('code') or something else."""
    kinds = {}
    stack = []
    for i, tok in enumerate(tokens):
        if tok.kind != "punct" or tok.in_define:
            continue
        if tok.text == "{":
            prev = tokens[i - 1] if i else None
            inside_code = bool(stack) and stack[-1] == "code"
            if prev is not None and prev.text in ("=", ",", "{", "(", "return") and not (
                inside_code and prev.text == "{"
            ):
                kind = "init"
            elif inside_code:
                kind = "code"
            elif prev is not None and (prev.text == ")" or prev.text in ("const", "noexcept", "override")):
                kind = "code"
            else:
                kind = "other"
            if stack and stack[-1] == "init":
                kind = "init"
            stack.append(kind)
            kinds[i] = kind
        elif tok.text == "}" and stack:
            stack.pop()
    return kinds


def _statement_mutants(path, text, tokens, excluded):
    kinds = _block_kinds(tokens)
    mutants = []
    stack = []
    paren = 0
    header_close = set()  # ')' ending an if/while/for/switch header
    for i, tok in enumerate(tokens):
        if tok.kind == "ident" and tok.text in ("if", "while", "for", "switch") and i + 1 < len(tokens):
            if tokens[i + 1].text == "(":
                header_close.add(_matching(tokens, i + 1))
    for i, tok in enumerate(tokens):
        if tok.in_define:
            continue
        if tok.text == "{" and tok.kind == "punct":
            stack.append(kinds.get(i, "other"))
        elif tok.text == "}" and tok.kind == "punct" and stack:
            stack.pop()
        if tok.text in ("(", "["):
            paren += 1
        elif tok.text in (")", "]"):
            paren -= 1
        if not stack or stack[-1] != "code" or i + 1 >= len(tokens):
            continue
        starts = tok.text in (";", "{", "}") and paren == 0 or i in header_close or tok.text in ("else", "do")
        starts = starts or (tok.text == ":" and _is_case_label_end(tokens, i))
        if not starts:
            continue
        first = i + 1
        mutant = _delete_statement(path, text, tokens, first, excluded)
        if mutant:
            mutants.append(mutant)
    return mutants


def _is_case_label_end(tokens, colon):
    for j in range(colon - 1, max(colon - 8, -1), -1):
        if tokens[j].text in ("case", "default"):
            return True
        if tokens[j].text in (";", "{", "}", "?"):
            return False
    return False


def _delete_statement(path, text, tokens, first, excluded):
    head = tokens[first]
    if first in excluded or head.kind == "punct" and head.text not in ("*", "++", "--", "("):
        return None
    if head.kind == "ident":
        follower = tokens[first + 1].text if first + 1 < len(tokens) else ""
        if head.text in ("return", "break", "continue"):
            pass
        elif head.text in KEYWORDS or head.text in ("CONST", "STATIC", "VOID", "typedef"):
            return None
        elif follower not in ("(", "=", "->", ".", "[", "++", "--", "+=", "-=", "|=", "&=", "^=", "<<=", ">>=",
                              "*=", "/=", "%="):
            return None  # a declaration
    elif head.text == "(" and first + 2 < len(tokens) and tokens[first + 1].text == "VOID":
        return None  # (VOID) Parameter; keeps an unused parameter quiet
    depth = 0
    for j in range(first, len(tokens)):
        t = tokens[j]
        if t.text in ("(", "["):
            depth += 1
        elif t.text in (")", "]"):
            depth -= 1
        elif t.text in ("{", "}") and depth == 0:
            return None
        elif t.text == ";" and depth == 0:
            start, end = head.start, t.end
            newlines = text.count("\n", start, end)
            return Mutant(path, head.line, head.col, "statement", "deleted", start, end, "{}" + "\n" * newlines)
    return None


def make_mutants(path, text):
    """Every mutant of one file, in source order."""
    tokens = tokenize(text)
    excluded = _excluded_spans(tokens)
    mutants = []

    def replace(tok, replacement, new_text=None):
        mutants.append(
            Mutant(path, tok.line, tok.col, tok.text, replacement, tok.start, tok.end,
                   replacement if new_text is None else new_text)
        )

    for i, tok in enumerate(tokens):
        if i in excluded:
            continue
        prev = tokens[i - 1] if i else None
        nxt = tokens[i + 1] if i + 1 < len(tokens) else None
        if tok.kind == "number":
            for delta in (1, -1):
                bumped = _bump_number(tok.text, delta)
                if bumped is not None:
                    replace(tok, bumped)
        elif tok.kind == "char" and re.fullmatch(r"'[ -~]'", tok.text) and tok.text not in ("'\\'", "'''"):
            for delta in (1, -1):
                c = chr(ord(tok.text[1]) + delta)
                if c not in "\\'" and " " <= c <= "~":
                    replace(tok, f"'{c}'")
        elif tok.kind == "ident":
            if tok.text == "TRUE":
                replace(tok, "FALSE")
            elif tok.text == "FALSE":
                replace(tok, "TRUE")
            elif tok.text == "EFI_SUCCESS":
                replace(tok, "EFI_DEVICE_ERROR")
            elif tok.text in STATUS_ERRORS:
                replace(tok, "EFI_SUCCESS")
            elif tok.text in ("if", "while") and nxt is not None and nxt.text == "(" and not tok.in_define:
                close = _matching(tokens, i + 1)
                _negate(path, text, tokens, i + 1, close, replace_list=mutants)
            elif tok.text == "for" and nxt is not None and nxt.text == "(":
                close = _matching(tokens, i + 1)
                semis = [j for j in range(i + 2, close) if tokens[j].text == ";"]
                if len(semis) == 2 and semis[1] > semis[0] + 1:
                    _negate(path, text, tokens, semis[0], semis[1], replace_list=mutants)
        elif tok.kind == "punct" and tok.text in SWAPS:
            if tok.text in BINARY_ONLY:
                if not _is_operand_end(prev) or prev.text == ")" and _is_cast(tokens, i - 1):
                    continue
                if tok.text in ("*", "&") and _looks_like_type(prev) and nxt is not None and (
                    nxt.kind == "ident" or nxt.text in ("*", ")", "&")
                ):
                    continue  # a declarator or a cast, not an operator
            for replacement in SWAPS[tok.text]:
                replace(tok, replacement)
        elif tok.kind == "punct" and tok.text in ("!", "~") and not tok.in_define:
            replace(tok, "", "")
    mutants.extend(_statement_mutants(path, text, tokens, excluded))
    mutants.sort(key=lambda m: (m.start, m.original, m.replacement))
    return mutants


def _negate(path, text, tokens, open_index, close_index, replace_list):
    """Negates the condition between two delimiters (the header's parentheses or a for's semicolons)."""
    first, last = tokens[open_index + 1], tokens[close_index - 1]
    depth = 0
    for t in tokens[open_index + 1 : close_index]:
        depth += {"(": 1, ")": -1}.get(t.text, 0)
        if depth == 0 and t.text in ("&&", "||", "?"):
            break
    else:
        if first.text == "!":
            return  # dropping the '!' is the same mutant
    inner = text[first.start : last.end]
    replace_list.append(
        Mutant(path, first.line, first.col, "condition", "negated", first.start, last.end, f"!({inner})")
    )
