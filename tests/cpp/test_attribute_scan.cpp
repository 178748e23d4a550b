// The attribute scanner: attributes cut from a tag's bytes, the malformed ones rejected with
// their messages, and what was cut before a fault kept; the raw local-name match of records.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "xml/attribute_scan.hpp"
#include "xml/tag_search.hpp"

using namespace kestrabel::xmlstream;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string show(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += "[" + name + "=" + value + "]";
  return out;
}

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
    std::string_view message;
    Pairs before;
  };
  const Case cases[] = {
      {" a=1", "value of attribute `a` is not quoted", {}},
      {" a=", "value of attribute `a` is not quoted", {}},
      {" a=\"x<y\"", "value of attribute `a` contains `<`", {}},
      {" a", "attribute `a` has no value: expected `=` after its name", {}},
      {" b=\"1\" a \"2\"", "attribute `a` has no value: expected `=` after its name", {{"b", "1"}}},
      {" =\"2\"", "attribute without a name before `=`", {}},
      {" a=\"open", "value of attribute `a` has no closing quote", {}},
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

int main() {
  test_well_formed();
  test_malformed();
  test_names();
  return kktest::finish();
}
