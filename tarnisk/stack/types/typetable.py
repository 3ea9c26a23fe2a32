"""Reader of types.table, the table of the stack's encodeable structures.

Used by the code generator (generate_types.py) and by the tests that check the
table against independent data. Runs on Debian's python3 with the standard
library alone.
"""

import os
import re

# The built-in field kinds, in the order of the encoder and decoder interface
# (scalar slots 7..31, array slots 34..58).
BUILTINS = (
    "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32",
    "Int64", "UInt64", "Float", "Double", "String", "DateTime", "Guid",
    "ByteString", "XmlElement", "NodeId", "ExpandedNodeId", "StatusCode",
    "DiagnosticInfo", "LocalizedText", "QualifiedName", "ExtensionObject",
    "DataValue", "Variant",
)

SECTION_STYLES = ("core", "service")

DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "types.table")


class TableError(Exception):
    """A malformed or inconsistent table; the message names the line."""


class Field:
    __slots__ = ("name", "kind", "target", "is_array")

    def __init__(self, name, kind, target, is_array):
        self.name = name          # the name passed to the codec
        self.kind = kind          # "builtin", "struct" or "enum"
        self.target = target      # built-in name, structure name or enumeration name
        self.is_array = is_array

    def __repr__(self):
        return "Field(%s %s %s%s)" % (self.name, self.kind, self.target, "[]" if self.is_array else "")


class Struct:
    __slots__ = ("name", "type_id", "binary_id", "xml_id", "fields", "section", "style", "line")

    def __init__(self, name, type_id, binary_id, xml_id, section, style, line):
        self.name = name
        self.type_id = type_id
        self.binary_id = binary_id
        self.xml_id = xml_id
        self.fields = []
        self.section = section
        self.style = style
        self.line = line

    @property
    def ids(self):
        return (self.type_id, self.binary_id, self.xml_id)

    def follows_id_rule(self):
        return self.xml_id == self.type_id + 1 and self.binary_id == self.type_id + 2


class Enum:
    __slots__ = ("name", "entries", "line")

    def __init__(self, name, line):
        self.name = name
        self.entries = []   # (name, value) in stored order
        self.line = line


class Table:
    def __init__(self):
        self.structs = []
        self.enums = []
        self.sections = []   # (stem, style) in order

    def struct(self, name):
        for s in self.structs:
            if s.name == name:
                return s
        raise KeyError(name)

    def enum(self, name):
        for e in self.enums:
            if e.name == name:
                return e
        raise KeyError(name)

    def used_enums(self):
        used = set()
        for s in self.structs:
            for f in s.fields:
                if f.kind == "enum":
                    used.add(f.target)
        return used


_IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def _ident(text, what, lineno):
    if not _IDENT.match(text):
        raise TableError("line %d: bad %s %r" % (lineno, what, text))
    return text


def _number(text, lineno):
    try:
        return int(text, 0)
    except ValueError:
        raise TableError("line %d: bad number %r" % (lineno, text)) from None


def parse(text):
    """Parses the table text and checks that it is consistent."""
    table = Table()
    section = None
    current = None   # the Struct or Enum whose indented lines follow
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        words = line.split()
        if line[0] in " \t":
            if current is None:
                raise TableError("line %d: indented line outside a struct or enum" % lineno)
            if isinstance(current, Enum):
                if len(words) != 2:
                    raise TableError("line %d: enum entry needs a name and a value" % lineno)
                current.entries.append((_ident(words[0], "entry name", lineno), _number(words[1], lineno)))
                continue
            name = _ident(words[0], "field name", lineno)
            rest = words[1:]
            kind = "builtin"
            if rest and rest[0] == "enum":
                kind = "enum"
                rest = rest[1:]
            if len(rest) != 1:
                raise TableError("line %d: field needs a name and a kind" % lineno)
            target = rest[0]
            is_array = target.endswith("[]")
            if is_array:
                target = target[:-2]
            _ident(target, "field kind", lineno)
            if kind == "builtin" and target not in BUILTINS:
                kind = "struct"
            current.fields.append(Field(name, kind, target, is_array))
            continue
        head = words[0]
        if head == "enum":
            if len(words) != 2:
                raise TableError("line %d: enum needs a name" % lineno)
            current = Enum(_ident(words[1], "enum name", lineno), lineno)
            table.enums.append(current)
        elif head == "section":
            if len(words) != 3 or words[2] not in SECTION_STYLES:
                raise TableError("line %d: section needs a stem and core or service" % lineno)
            section = (_ident(words[1], "section stem", lineno), words[2])
            table.sections.append(section)
            current = None
        elif head == "struct":
            if section is None:
                raise TableError("line %d: struct before the first section" % lineno)
            if len(words) != 5:
                raise TableError("line %d: struct needs a name and three ids" % lineno)
            current = Struct(_ident(words[1], "struct name", lineno), _number(words[2], lineno),
                             _number(words[3], lineno), _number(words[4], lineno),
                             section[0], section[1], lineno)
            table.structs.append(current)
        else:
            raise TableError("line %d: unknown item %r" % (lineno, head))
    _check(table)
    return table


def _check(table):
    names = {}
    for item in list(table.structs) + list(table.enums):
        if item.name in names or item.name in BUILTINS:
            raise TableError("line %d: name %s defined twice" % (item.line, item.name))
        names[item.name] = item
    ids = {}
    for s in table.structs:
        if not s.fields:
            raise TableError("line %d: struct %s has no fields" % (s.line, s.name))
        for i in s.ids:
            if i <= 0 or i > 0xFFFFFFFF:
                raise TableError("line %d: id %d of %s out of range" % (s.line, i, s.name))
            if i in ids:
                raise TableError("line %d: id %d of %s already used by %s" % (s.line, i, s.name, ids[i]))
            ids[i] = s.name
        seen = set()
        for f in s.fields:
            if f.name in seen:
                raise TableError("line %d: field %s.%s twice" % (s.line, s.name, f.name))
            seen.add(f.name)
            if f.kind == "struct" and not isinstance(names.get(f.target), Struct):
                raise TableError("line %d: %s.%s refers to unknown struct %s" % (s.line, s.name, f.name, f.target))
            if f.kind == "enum" and not isinstance(names.get(f.target), Enum):
                raise TableError("line %d: %s.%s refers to unknown enum %s" % (s.line, s.name, f.name, f.target))
    for e in table.enums:
        if not e.entries:
            raise TableError("line %d: enum %s has no entries" % (e.line, e.name))
        if len({n for n, _ in e.entries}) != len(e.entries):
            raise TableError("line %d: enum %s repeats an entry name" % (e.line, e.name))
        for _, v in e.entries:
            if not -2**31 <= v < 2**31:
                raise TableError("line %d: enum %s value %d is not an Int32" % (e.line, e.name, v))
    # A structure held by value may not contain itself, directly or not.
    by_name = {s.name: s for s in table.structs}

    def visit(s, stack):
        if s.name in stack:
            raise TableError("line %d: %s contains itself by value" % (s.line, s.name))
        for f in s.fields:
            if f.kind == "struct" and not f.is_array:
                visit(by_name[f.target], stack + (s.name,))
    for s in table.structs:
        visit(s, ())


def load(path=DEFAULT_PATH):
    with open(path, encoding="utf-8") as fh:
        return parse(fh.read())
