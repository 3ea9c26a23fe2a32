// The global locale, code-set conversion and the wide-text char arrays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "kv_host.h"
#include "libmatrix.h"
#include "libzqi18n.h"

using fq::i18n::codecvt_string_to_ustring;
using fq::i18n::to_ustring;
using fq::i18n::ZqLocale;

namespace {

// Each case pairs a locale name with the language and region it must report: underscore and hyphen
// separators, a code-set and modifier suffix, a bare language with no region, and the C, POSIX,
// C.UTF-8 and empty names, all of which report en and US.
TEST(HostI18nTest, LocaleNamesInEveryForm) {
  struct {
    const char* name;
    const char* language;
    const char* region;
  } cases[] = {
      {"de_DE", "de", "DE"},        {"de-de", "de", "DE"}, {"fr_CA.UTF-8@euro", "fr", "CA"}, {"ja", "ja", ""},
      {"C", "en", "US"},            {"POSIX", "en", "US"}, {"C.UTF-8", "en", "US"},          {"", "en", "US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZqLocale l(c.name);
    EXPECT_EQ(l.language(ZqLocale::code), c.language);
    EXPECT_EQ(l.region(5), c.region);
  }
  // A one-letter language, a long language word, a three-letter region and a digit in the language
  // are each rejected with std::invalid_argument.
  for (const char* bad : {"x", "english_US", "de_DEU", "d1_DE"}) EXPECT_THROW(ZqLocale{bad}, std::invalid_argument);
  // An argument of 0 to language is refused even on a valid locale.
  EXPECT_THROW(ZqLocale("de_DE").language(0), std::invalid_argument);
}

TEST(HostI18nTest, GlobalLocaleComesFromTheEnvironmentUntilSet) {
  // The first query reads the environment (the test's own, once).
  std::string first = ZqLocale::global().name();
  // The name read from the environment is kept so that it can be restored at the end, and later
  // tests see the same global locale.
  EXPECT_FALSE(first.empty());
  ZqLocale::set_global(ZqLocale("pt_BR"));
  EXPECT_EQ(ZqLocale::global().language(5), "pt");
  EXPECT_EQ(ZqLocale::global().region(5), "BR");
  ZqLocale::set_global(ZqLocale("fi"));
  EXPECT_EQ(ZqLocale::global().name(), "fi");
  // Restores the environment's locale so that the global change does not leak into other tests.
  ZqLocale::set_global(ZqLocale(first));
}

TEST(HostI18nTest, CodeSetConversion) {
  codecvt_string_to_ustring utf8("UTF-8", true);
  // Valid UTF-8, including a four-byte sequence, converts to UTF-16, where that character becomes
  // a surrogate pair.
  EXPECT_EQ(to_ustring("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", utf8), u"Grüß 😀");
  // With an explicit length, the embedded NUL is converted rather than ending the text.
  EXPECT_EQ(to_ustring(std::string("a\0b", 3), utf8), std::u16string(u"a\0b", 3));
  // With the flag set to true, an invalid byte becomes U+FFFD and conversion goes on.
  EXPECT_EQ(to_ustring("bad \xFF end", utf8), u"bad \uFFFD end");
  EXPECT_EQ(to_ustring(static_cast<const char*>(nullptr), utf8), u"");
  // The name utf8 is accepted as well; with false, both a bad byte and a sequence cut off at the
  // end throw std::range_error.
  codecvt_string_to_ustring strict("utf8", false);
  EXPECT_THROW(to_ustring("bad \xFF", strict), std::range_error);
  EXPECT_THROW(to_ustring("cut \xE2\x82", strict), std::range_error);
  EXPECT_EQ(to_ustring("real \xEF\xBF\xBD", strict), u"real \uFFFD");

  // Latin-1 maps each byte to the same code point; ASCII replaces bytes above 0x7F, or throws when
  // strict; an unknown code set fails at construction.
  EXPECT_EQ(to_ustring("caf\xE9", codecvt_string_to_ustring("ISO-8859-1", true)), u"café");
  EXPECT_EQ(to_ustring("caf\xE9", codecvt_string_to_ustring("US-ASCII", true)), u"caf\uFFFD");
  EXPECT_THROW(to_ustring("caf\xE9", codecvt_string_to_ustring("ascii", false)), std::range_error);
  EXPECT_THROW(codecvt_string_to_ustring("EBCDIC", true), std::invalid_argument);
}

TEST(HostI18nTest, WideTextCharArrays) {
  // The live array count before the scope must be equal to the count after it, so every array made
  // inside, including the unused one, must be freed by its owner.
  std::size_t start = kv::host::live_arrays();
  {
    const char* fields[] = {"ApplicationName"};
    kv::host::ArrayPtr s(vkCreateStructMatrix(1, 1, 1, fields));
    fq::i18n::ustring name = to_ustring("Serveur \xC3\xA9", codecvt_string_to_ustring("UTF-8", true));
    // The char array holds UTF-16 units, so its N is name.size() and not the number of UTF-8
    // bytes.
    vkSetFieldByNumber(s.get(), 0, 0, matrix::to_korvane(matrix::create(name.data(), name.size())));
    const vkArray_tag* text = vkGetFieldByNumber(s.get(), 0, 0);
    EXPECT_EQ(vkGetM(text), 1u);
    EXPECT_EQ(vkGetN(text), name.size());
    EXPECT_EQ(matrix::get_ustring(text), name);
    // vkGetString gives 0 and writes the text back as UTF-8: 10 bytes plus NUL fit in 16.
    char buf[16];
    ASSERT_EQ(vkGetString(text, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Serveur \xC3\xA9");

    // Empty text gives a 0-by-0 array, not a 1-by-0 one.
    matrix::unique_array empty = matrix::create(u"");
    EXPECT_EQ(vkGetM(empty.get()), 0u);
    EXPECT_EQ(vkGetN(empty.get()), 0u);
    matrix::unique_array dropped = matrix::create(u"freed at the end of the scope");

    kv::host::ArrayPtr num(vkCreateDoubleScalar(1));
    try {
      matrix::get_ustring(num.get());
      FAIL();
    } catch (const kv::host::HostError& e) {
      EXPECT_EQ(e.identifier(), "Korvane:matrix:notChar");
    }
    // A null pointer with a nonzero length is refused.
    EXPECT_THROW(matrix::create(nullptr, 3), kv::host::HostError);
  }
  EXPECT_EQ(kv::host::live_arrays(), start);
}

}  // namespace
