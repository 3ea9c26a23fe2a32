// The host's internationalisation library (libzqi18n): the host's global
// locale and the conversion of narrow text in a named code set to the
// host's wide text (UTF-16).
#pragma once

#include <string>

namespace fq::i18n {

// The host's wide text: UTF-16 code units.
using ustring = std::u16string;

// A locale: a language and an optional region.
class ZqLocale {
 public:
  // The forms in which the queries give a name. `code` is the ISO form: a
  // lower-case ISO 639 language code ("en") and an upper-case ISO 3166 region
  // code ("US").
  enum NameForm : int { code = 5 };

  // From a locale name: "de_DE", "de-DE", "de_DE.UTF-8@euro", "de" (no
  // region). "C", "POSIX" and the empty name are "en-US". Throws
  // std::invalid_argument for a name that is none of these forms.
  explicit ZqLocale(const std::string& name);

  // The host's global locale (a copy). Until set_global is called it comes
  // from the environment: LC_ALL, else LC_MESSAGES, else LANG (the first one
  // set and not empty); when none is set or it cannot be read, "en-US".
  static ZqLocale global();
  // Replaces the global locale (the host's language setting; tests).
  static void set_global(const ZqLocale& locale);

  // The language / region name in the given form; the region is empty when
  // the locale has none. Throws std::invalid_argument for another form.
  std::string language(int form) const;
  std::string region(int form) const;

  // "language" or "language-region".
  std::string name() const;

 private:
  std::string language_;
  std::string region_;
};

// Converts narrow text in a code set to UTF-16. Code sets: "UTF-8" (also
// "utf8"), "ISO-8859-1" ("latin1") and "US-ASCII" ("ASCII"), named without
// regard to case.
class codecvt_string_to_ustring {
 public:
  // `replace_invalid`: true turns bytes that are not valid in the code set
  // into U+FFFD; false makes the conversion throw std::range_error. Throws
  // std::invalid_argument for an unknown code set.
  codecvt_string_to_ustring(const std::string& codeset, bool replace_invalid);

  ustring convert(const char* text, std::size_t length) const;
  const std::string& codeset() const { return codeset_; }

 private:
  enum class Kind { utf8, latin1, ascii };
  std::string codeset_;
  Kind kind_;
  bool replace_invalid_;
};

// The text converted with the converter.
ustring to_ustring(const std::string& text, const codecvt_string_to_ustring& converter);
ustring to_ustring(const char* text, const codecvt_string_to_ustring& converter);

}  // namespace fq::i18n
