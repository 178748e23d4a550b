// The attribute scanner: attributes cut from a tag's bytes, the malformed ones rejected with
// their messages, and what was cut before a fault kept; the raw local-name match of records.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "xml/attribute_scan.hpp"
#include "xml/references.hpp"
#include "xml/tag_search.hpp"

using namespace kestrabel::xml;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Formats pairs for failure messages: {{"a", "1"}, {"b", "x y"}} becomes "[a=1][b=x y]", and an
// empty list gives an empty string.
std::string show(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += "[" + name + "=" + value + "]";
  return out;
}

// Copies out whatever the scanner put in `found`, even when it reports a failure, because the
// malformed cases also check the attributes cut before the fault. `message` is emptied on success.
Pairs scan(std::string_view rest, bool& ok, std::string& message) {
  std::vector<RawAttribute> found;
  XmlStreamError error;
  ok = scan_attributes(rest, Encoding::Utf8, found, error);
  message = ok ? std::string() : error.text();
  Pairs out;
  for (const RawAttribute& a : found) out.emplace_back(std::string(a.name), std::string(a.value));
  return out;
}

void test_well_formed() {
  struct Case {
    std::string_view rest;
    Pairs want;
  };
  // The expected values are the raw bytes between the quotes, so `&amp;` stays as written.
  // Namespace declarations are listed too, since the scanner returns them like other attributes.
  const Case cases[] = {
      {"", {}},
      {"  \t\r\n", {}},
      {" a=\"1\"", {{"a", "1"}}},
      {" a = '1' b\n=\n\"x y\" ", {{"a", "1"}, {"b", "x y"}}},
      {" q='say \"hi\"' d=\"it's\"", {{"q", "say \"hi\""}, {"d", "it's"}}},
      {" x:lang=\"de\" xmlns:x=\"u\" e=\"\"", {{"x:lang", "de"}, {"xmlns:x", "u"}, {"e", ""}}},
      {" t=\"a &amp; b\" g=\"a>b\"", {{"t", "a &amp; b"}, {"g", "a>b"}}},  // resolved later, '>' allowed
  };
  for (const Case& c : cases) {
    bool ok = false;
    std::string message;
    const Pairs got = scan(c.rest, ok, message);
    CHECK_MSG(ok, std::string(c.rest) + ": " + message);
    CHECK_MSG(got == c.want, std::string(c.rest) + ": got " + show(got) + " want " + show(c.want));
  }
}

void test_malformed() {
  struct Case {
    std::string_view rest;
    // Given without the "ill-formed document: " prefix, which the loop below adds.
    std::string_view message;
    // Attributes the scanner must still deliver although the scan as a whole fails.
    Pairs before;
  };
  // With `a="1" a="2"` only the first `a` is kept. With `a="1"b="2"` the fault is reported on `a`,
  // yet `a` is kept, because its value was already complete.
  const Case cases[] = {
      {" a=1", "value of attribute `a` is not quoted", {}},
      {" a=", "value of attribute `a` is not quoted", {}},
      {" a=\"x<y\"", "value of attribute `a` contains `<`", {}},
      {" a", "attribute `a` has no value: expected `=` after its name", {}},
      {" b=\"1\" a \"2\"", "attribute `a` has no value: expected `=` after its name", {{"b", "1"}}},
      {" =\"2\"", "attribute without a name before `=`", {}},
      {" a=\"open", "value of attribute `a` has no closing quote", {}},
      {" a=\"1\" a=\"2\"", "attribute `a` is given more than once", {{"a", "1"}}},
      {" a=\"1\"b=\"2\"", "attribute `a` is not followed by white space", {{"a", "1"}}},
      {" 1a=\"1\"", "`1a` is not a valid attribute name", {}},
      {" b='' a&amp;b=\"1\"", "`a&amp;b` is not a valid attribute name", {{"b", ""}}},
      {" -a='1'", "`-a` is not a valid attribute name", {}},
  };
  for (const Case& c : cases) {
    bool ok = true;
    std::string message;
    const Pairs got = scan(c.rest, ok, message);
    CHECK_MSG(!ok, std::string(c.rest));
    CHECK_EQ(message, "ill-formed document: " + std::string(c.message));
    CHECK_MSG(got == c.before, std::string(c.rest) + ": got " + show(got));
  }
}

// The reader's fast cut and the scanner agree on every tag: the same attributes handed over, in
// order, with decoded values, and the same error where there is one.
void test_reader_agrees_with_scanner() {
  // Each tag has the one-byte name `t`, because the reader is told that the attributes start at
  // offset 1 and the scanner is given substr(1).
  std::vector<std::string> tags = {
      "t", "t a='1'", "t  a = \"x y\"\tb='2' ", "t q='say \"hi\"' e=''", "t v='caf\xC3\xA9 &amp; &#x41;'",
      "t xmlns='u' xmlns:p='v' p:a='1'", "t a='1' a='2'", "t a='1'b='2'", "t 1a='1'", "t a='x<y'", "t a='\xFF'",
      "t a='&bogus;'", "t a", "t a=1", "t a='open", "t a='12345678901234567890' b='\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9'",
      "t a='x\ty' b='1\r\n2'", "t a='0123456789\n' b='&amp;\r'", "t a='\n\t' a='2'",
  };
  std::string many = "t";  // more attributes than the fast cut compares one by one
  for (int i = 0; i < 40; ++i) many += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  tags.push_back(many);
  // Repeats a name from the middle of the forty (a0 to a39), so the duplicate must also be found
  // in a long list.
  tags.push_back(many + " a7='again'");
  // One reader serves all the tags, failed ones included, so state left over from one tag would
  // show up as a mismatch in the next.
  AttributeReader reader;
  for (const std::string& tag : tags) {
    Pairs got;
    XmlStreamError got_error;
    const bool ok = reader.read(tag, 1, Encoding::Utf8,
                                [&got](std::string_view n, std::string_view v) { got.emplace_back(n, v); }, got_error);
    std::vector<RawAttribute> raw;
    XmlStreamError want_error;
    // Builds the expected result step by step: scan the whole tag, drop namespace declarations,
    // then normalize and decode each value.
    bool want_ok = scan_attributes(std::string_view(tag).substr(1), Encoding::Utf8, raw, want_error);
    Pairs want;
    for (const RawAttribute& a : raw) {
      // The reader is expected not to hand these over: `xmlns='u' xmlns:p='v' p:a='1'` yields only
      // p:a.
      if (is_namespace_declaration(a.name)) continue;
      std::string value;
      std::string spaced;
      // Spaces are normalized before references are resolved. In the other order the line feed
      // from `&#10;` would turn into a space as well.
      if (!decode_text(normalize_attribute_spaces(a.value, spaced), Encoding::Utf8, value, want_error)) {
        // Attributes are visited in tag order, so a value that fails to decode replaces any error
        // the scanner met further on, and `want` ends before that value.
        want_ok = false;
        break;
      }
      want.emplace_back(std::string(a.name), value);
    }
    CHECK_MSG(ok == want_ok && got == want, tag + ": got " + show(got) + " want " + show(want));
    if (!ok) CHECK_EQ(got_error.text(), want_error.text());
  }
}

// Tabs, line feeds and carriage returns written in a value become spaces, a CR LF pair one
// space; character references for them stay what they say. Every value is read through the fast
// cut (short, and past eight bytes), through the scanner (a malformed attribute after it), and
// decoded from windows-1252.
void test_values_normalized() {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  // CR LF counts as one break but LF CR as two, hence the two spaces for "a\n\rb". In
  // "&#13;&#10;\r\n" the referenced CR and LF survive, and only the literal pair becomes a space.
  const Case cases[] = {
      {"a\tb", "a b"},
      {"a\nb", "a b"},
      {"a\rb", "a b"},
      {"a\r\nb", "a b"},
      {"a\n\rb", "a  b"},
      {"AD AN AT AX\n\t\t\tBE BG", "AD AN AT AX    BE BG"},
      {"\r\n\r\n", "  "},
      {"x&#10;y&#9;z&#13;", "x\ny\tz\r"},
      {"&#13;&#10;\r\n", "\r\n "},
      {"caf\xC3\xA9\tau lait", "caf\xC3\xA9 au lait"},
      {"plain", "plain"},
  };
  AttributeReader reader;
  for (const Case& c : cases) {
    // The tail " bad" is an attribute without a value, which makes the tag malformed after the
    // value under test.
    for (const std::string_view tail : {"", " bad"}) {
      const std::string tag = "t a='" + std::string(c.value) + "'" + std::string(tail);
      std::string got;
      XmlStreamError error;
      // The result is ignored because the " bad" variant is meant to fail; what counts is that the
      // value before the fault was delivered.
      reader.read(tag, 1, Encoding::Utf8, [&got](std::string_view, std::string_view v) { got = v; }, error);
      CHECK_MSG(got == c.want, tag + ": got '" + got + "'");
    }
  }
  std::string got;
  XmlStreamError error;
  // A lone 0xE9 is not valid UTF-8 but is U+00E9 in windows-1252, so the expected bytes C3 A9 show
  // that the value was decoded as well as normalized.
  CHECK(reader.read("t a='\xE9\t\xE9'", 1, Encoding::Windows1252,
                    [&got](std::string_view, std::string_view v) { got = v; }, error));
  CHECK_EQ(got, std::string("\xC3\xA9 \xC3\xA9"));
}

// A namespace declaration is exactly `xmlns` or starts with `xmlns:`. A local name matches the
// whole name or the part after a colon, so "a:b:page" matches, while "xpage" and the end-tag form
// "/page" do not.
void test_names() {
  CHECK(is_namespace_declaration("xmlns"));
  CHECK(is_namespace_declaration("xmlns:p"));
  CHECK(!is_namespace_declaration("xmlnsx"));
  CHECK(!is_namespace_declaration("p:xmlns"));
  CHECK(has_local_name("page", "page"));
  CHECK(has_local_name("mw:page", "page"));
  CHECK(has_local_name("a:b:page", "page"));
  CHECK(!has_local_name("xpage", "page"));
  CHECK(!has_local_name("page:x", "page"));
  CHECK(!has_local_name("/page", "page"));
  CHECK(!has_local_name("age", "page"));
}

}  // namespace

// The tests share only the global tally, so a failed CHECK does not stop later tests, and finish()
// turns one or more failures into exit status 1.
int main() {
  test_well_formed();
  test_malformed();
  test_reader_agrees_with_scanner();
  test_values_normalized();
  test_names();
  return kktest::finish();
}
