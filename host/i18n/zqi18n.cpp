// The global locale and code-set conversion to UTF-16.
#include "libzqi18n.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "kv_host.h"

namespace fq::i18n {

namespace {

// Guards g_global, which stays empty until the first global() or set_global call.
std::mutex g_mu;
std::optional<ZqLocale> g_global;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool all_alpha(const std::string& s) {
  for (char c : s)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}

// Takes the first of LC_ALL, LC_MESSAGES and LANG that is set and non-empty; if that value is no
// valid name, the later variables are not tried and en-US is used.
ZqLocale from_environment() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || v[0] == '\0') continue;
    try {
      return ZqLocale(v);
    } catch (const std::invalid_argument&) {
      break;
    }
  }
  return ZqLocale("en-US");
}

// Only the code form is accepted; any other form throws invalid_argument.
void check_form(int form) {
  if (form != ZqLocale::code) throw std::invalid_argument("unsupported locale name form " + std::to_string(form));
}

}  // namespace

ZqLocale::ZqLocale(const std::string& name) {
  // Drop the code set and modifier of a POSIX name.
  std::string base = name.substr(0, name.find_first_of(".@"));
  // An empty name, C or POSIX, also with a code set as in "C.UTF-8", maps to en-US.
  if (base.empty() || base == "C" || base == "POSIX") {
    language_ = "en";
    region_ = "US";
    return;
  }
  // For example "de_de.UTF-8@euro" is cut to "de_de", split at '_' into "de" and "de", and becomes
  // language "de", region "DE", name "de-DE"; "en_" throws because a separator needs a two-letter
  // region.
  std::size_t sep = base.find_first_of("_-");
  std::string lang = base.substr(0, sep);
  std::string reg = sep == std::string::npos ? "" : base.substr(sep + 1);
  if (lang.size() < 2 || lang.size() > 3 || !all_alpha(lang) || (sep != std::string::npos && (reg.size() != 2 || !all_alpha(reg))))
    throw std::invalid_argument("not a locale name: " + name);
  language_ = lower(lang);
  for (char& c : reg) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  region_ = reg;
}

ZqLocale ZqLocale::global() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Read from the environment only once; a set_global before this keeps the environment unread.
  // The caller gets a copy.
  if (!g_global) g_global = from_environment();
  return *g_global;
}

void ZqLocale::set_global(const ZqLocale& locale) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_global = locale;
}

std::string ZqLocale::language(int form) const {
  check_form(form);
  return language_;
}

std::string ZqLocale::region(int form) const {
  check_form(form);
  return region_;
}

std::string ZqLocale::name() const { return region_.empty() ? language_ : language_ + "-" + region_; }

codecvt_string_to_ustring::codecvt_string_to_ustring(const std::string& codeset, bool replace_invalid)
    : codeset_(codeset), replace_invalid_(replace_invalid) {
  std::string c = lower(codeset);
  if (c == "utf-8" || c == "utf8")
    kind_ = Kind::utf8;
  else if (c == "iso-8859-1" || c == "latin1")
    kind_ = Kind::latin1;
  else if (c == "us-ascii" || c == "ascii")
    kind_ = Kind::ascii;
  else
    throw std::invalid_argument("unknown code set: " + codeset);
}

ustring codecvt_string_to_ustring::convert(const char* text, std::size_t length) const {
  // Null text or zero length gives an empty result for every code set.
  if (text == nullptr || length == 0) return {};
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  switch (kind_) {
    case Kind::utf8: {
      ustring u = kv::host::utf8_to_utf16(text, length);
      if (!replace_invalid_) {
        // The decoder marks malformed input with U+FFFD; a real U+FFFD in the
        // input (EF BF BD) is no fault.
        std::size_t real = 0;
        // Counts genuine EF BF BD triples; e.g. input EF BF BD FF decodes to two U+FFFD with only
        // one real, so it throws.
        for (std::size_t i = 0; i + 2 < length; ++i)
          if (s[i] == 0xEF && s[i + 1] == 0xBF && s[i + 2] == 0xBD) ++real;
        std::size_t marked = 0;
        for (char16_t c : u) marked += c == 0xFFFD;
        if (marked != real) throw std::range_error("invalid UTF-8 text");
      }
      return u;
    }
    case Kind::latin1:
      // Each byte becomes the UTF-16 unit of the same value.
      return ustring(s, s + length);
    case Kind::ascii: {
      ustring u;
      u.reserve(length);
      for (std::size_t i = 0; i < length; ++i) {
        // Bytes from 0x80 up become U+FFFD or throw range_error, as replace_invalid_ picks.
        if (s[i] < 0x80)
          u.push_back(s[i]);
        else if (replace_invalid_)
          u.push_back(0xFFFD);
        else
          throw std::range_error("invalid ASCII text");
      }
      return u;
    }
  }
  return {};
}

ustring to_ustring(const std::string& text, const codecvt_string_to_ustring& converter) {
  return converter.convert(text.data(), text.size());
}

ustring to_ustring(const char* text, const codecvt_string_to_ustring& converter) {
  // Null gives an empty text; otherwise the length runs up to the first NUL.
  return text == nullptr ? ustring() : converter.convert(text, std::char_traits<char>::length(text));
}

}  // namespace fq::i18n
