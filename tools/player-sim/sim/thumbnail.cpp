// thumbnail.cpp: a video's title from its link, and its generated thumbnail image.
#include "sim/thumbnail.hpp"

#include <cstdint>
#include <cstdio>

namespace sim {
namespace {

// Turns a link into a readable title, and a title into an inline SVG picture, without I/O or
// shared state. TitleFromLink cuts query, scheme and host off the link, then tries the path
// segments from last to first through Readable, which decodes, checks for UTF-8, strips an
// extension and tidies separators; Shorten caps what comes out. ThumbnailURL hashes its seed into
// two hues, takes initials from the title and percent-encodes the whole image. The character tests
// compare ASCII ranges directly, so the locale has no say in the result.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are kept as they stand.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside text. In "a%2" the '%' is at 1, and 1 + 2 is not below the size
    // 3, so it is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Decoded bytes become a JSON string, so they must stay valid UTF-8.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1, code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2, code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3, code = byte & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size()) return false;
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by the number of continuation bytes, this refuses overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Separators become single spaces; leading and trailing ones go.
std::string Tidy(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    bool separator = c == '_' || c == '-' || c == '+' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (separator) {
      // A separator before any output asks for no space, and a space is written only ahead of
      // another character, so "_a--b_" gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::string_view StripExtension(std::string_view segment) {
  auto dot = segment.rfind('.');
  // At most four characters may follow the dot: ".webm" has size 5 and goes, while ".release" has
  // 8 and stays. A leading dot is part of the name.
  if (dot == std::string_view::npos || dot == 0 || segment.size() - dot > 5) return segment;
  for (char c : segment.substr(dot + 1)) {
    if (!IsAsciiAlnum(c)) return segment;
  }
  return segment.substr(0, dot);
}

std::string Readable(std::string_view raw) {
  std::string decoded = PercentDecode(raw);
  if (!IsValidUtf8(decoded)) decoded = std::string(raw);
  return Tidy(StripExtension(decoded));
}

constexpr std::size_t kMaxTitle = 120;

// Cut at a UTF-8 character boundary.
std::string Shorten(std::string text) {
  if (text.size() <= kMaxTitle) return text;
  // The byte at cut is the first one dropped. If it continues a character, cut moves back to that
  // character's first byte: one lying at 119 to 121 goes whole and leaves 119 bytes.
  std::size_t cut = kMaxTitle;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::uint32_t Fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    // Without the cast, a byte above 0x7F could be sign-extended and flip the upper bits of the
    // hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// Bytes outside ASCII letters and digits end a word, so the result never needs escaping inside the
// SVG. "big buck bunny" gives "BB".
std::string Initials(std::string_view title) {
  std::string letters;
  bool at_word_start = true;
  for (char c : title) {
    if (!IsAsciiAlnum(c)) {
      at_word_start = true;
      continue;
    }
    if (at_word_start && letters.size() < 2) {
      letters.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    at_word_start = false;
  }
  return letters.empty() ? "?" : letters;
}

}  // namespace

std::string TitleFromLink(std::string_view link) {
  std::string_view rest = link;
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string_view host;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    auto slash = rest.find('/');
    host = rest.substr(0, slash);
    // Without a slash after the host there is no path; the loop below is skipped and the host
    // becomes the title.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  while (!rest.empty()) {
    auto slash = rest.rfind('/');
    std::string_view segment = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    std::string title = Readable(segment);
    if (!title.empty()) return Shorten(title);
    // An empty title moves on to the segment before: "/films/" shrinks to "/films", which gives
    // "films". rest gets shorter on each pass, so the loop ends.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
  }
  if (std::string title = Tidy(host); !title.empty()) return Shorten(title);
  // Reached by links such as "?v=abc", where the cut at '?' leaves neither path nor host.
  if (std::string title = Readable(link); !title.empty() && IsValidUtf8(title)) return Shorten(title);
  return "Untitled video";
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string ThumbnailURL(std::string_view seed, std::string_view title) {
  std::uint32_t hash = Fnv1a(seed);
  unsigned hue = hash % 360;
  // The second hue lies 40 to 119 degrees past the first, so the two ends of the gradient always
  // differ.
  unsigned second_hue = (hue + 40 + (hash >> 16) % 80) % 360;
  // Only the hues and one or two initials vary in length. Longer markup must still fit here, since
  // snprintf cuts it off silently.
  char svg[768];
  std::snprintf(svg, sizeof svg,
                "<svg xmlns='http://www.w3.org/2000/svg' width='320' height='180' viewBox='0 0 320 180'>"
                "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'>"
                "<stop offset='0' stop-color='hsl(%u,65%%,50%%)'/>"
                "<stop offset='1' stop-color='hsl(%u,65%%,25%%)'/>"
                "</linearGradient></defs>"
                "<rect width='320' height='180' fill='url(#g)'/>"
                "<text x='160' y='90' dy='0.35em' font-family='sans-serif' font-size='72' font-weight='bold' "
                "text-anchor='middle' fill='white' fill-opacity='0.9'>%s</text></svg>",
                hue, second_hue, Initials(title).c_str());
  return "data:image/svg+xml," + PercentEncode(svg);
}

}  // namespace sim
